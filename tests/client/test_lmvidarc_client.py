"""The Python face of the client library against the server program, started as a process on a new catalogue.

Needs LMVIDARC_CLIENT_LIB (the library) and LMVIDARC_SERVER (the server program); ctest sets both.
"""

import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from lmvidarc_client import VidarcClient


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """The server program on a free port with its own data, settings and log folders."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="lmvclient-")
        self.port = free_port()
        env = dict(os.environ,
                   LMVIDARC_CONFIG=os.path.join(self.dir.name, "lmvidarc.conf"),
                   LMVIDARC_APPDATA=os.path.join(self.dir.name, "appdata") + "/")
        self.output = open(os.path.join(self.dir.name, "server.out"), "wb")
        self.process = subprocess.Popen(
            [os.environ["LMVIDARC_SERVER"], "-noservice",
             "DATADIR:" + os.path.join(self.dir.name, "data"), "SERVERPORT:%d" % self.port],
            env=env, stdout=self.output, stderr=subprocess.STDOUT)

    def wait_listening(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()
        self.dir.cleanup()

    def log(self):
        with open(self.output.name, "rb") as f:
            return f.read().decode("utf-8", errors="replace")


class VidarcClientTest(unittest.TestCase):
    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess()
        if not cls.server.wait_listening():
            log = cls.server.log()
            cls.server.stop()
            raise RuntimeError("the server did not start listening:\n" + log)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        # SIGTERM is an orderly stop, not a crash.
        assert cls.server.process.returncode == 0, cls.server.process.returncode

    def test_built_in_account_connects_and_asks_about_recall_ids(self):
        with VidarcClient() as client:
            self.assertTrue(client.connect("127.0.0.1", self.server.port, "Admin", "tulip"), client.last_error)
            self.assertEqual(client.last_error, "")
            self.assertEqual(client.get_recall_id_exists("NO-SUCH-ID"), (True, False))
            self.assertFalse(client.delete_clip_by_recall_id("NO-SUCH-ID"))
            self.assertEqual(client.last_error, "Error deleting recall ID: NO-SUCH-ID")

    def test_wrong_password_is_refused(self):
        with VidarcClient() as client:
            started = time.monotonic()
            self.assertFalse(client.connect("127.0.0.1", self.server.port, "Admin", "wrong"))
            self.assertEqual(client.last_error, "Invalid password for login.")
            self.assertGreaterEqual(time.monotonic() - started, 1.8)

    def test_calls_fail_without_a_connection_and_after_close(self):
        client = VidarcClient(os.environ["LMVIDARC_CLIENT_LIB"])
        with client:
            self.assertEqual(client.get_recall_id_exists("X"), (False, False))
            self.assertEqual(client.last_error, "Client is not connected")
            # A port that is no number fails as a result, not an exception.
            self.assertFalse(client.connect("127.0.0.1", "no port", "Admin", "tulip"))
            self.assertEqual(client.last_error, 'Unable to connect to host: "127.0.0.1", port: 0')
        self.assertTrue(client.closed)
        self.assertFalse(client.delete_clip_by_recall_id("X"))
        self.assertEqual(client.last_error, "Client is closed")
        client.close()

    def test_connect_where_nothing_listens_names_host_and_port(self):
        port = free_port()
        with VidarcClient() as client:
            self.assertFalse(client.connect("127.0.0.1", port, "Admin", "tulip"))
            self.assertEqual(client.last_error, 'Unable to connect to host: "127.0.0.1", port: %d' % port)


if __name__ == "__main__":
    unittest.main()

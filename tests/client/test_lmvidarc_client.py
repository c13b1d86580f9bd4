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


def make_test_certs(folder):
    """The test certificates (lmvMakeTestCerts, named by LMVIDARC_MAKE_CERTS) in folder: a dict of their paths
    and fingerprints ("server_cert", "server_key", "server_fingerprint", "ca_cert", ...)."""
    out = subprocess.run([os.environ["LMVIDARC_MAKE_CERTS"], folder], check=True, capture_output=True, text=True)
    return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)


class ServerProcess:
    """The server program on a free port with its own data, settings and log folders; settings, when given, go
    into section [Quillon\\lmVidarc] of its settings file."""

    def __init__(self, settings=None, directory=None):
        self.dir = directory or tempfile.TemporaryDirectory(prefix="lmvclient-")
        self.port = free_port()
        config = os.path.join(self.dir.name, "lmvidarc.conf")
        if settings:
            with open(config, "w") as f:
                f.write("[Quillon\\lmVidarc]\n")
                for key, value in settings.items():
                    f.write("%s=%s\n" % (key, value))
        env = dict(os.environ,
                   LMVIDARC_CONFIG=config,
                   LMVIDARC_APPDATA=os.path.join(self.dir.name, "appdata") + "/")
        self.output = open(os.path.join(self.dir.name, "server.out"), "wb")
        self.process = subprocess.Popen(
            [os.environ["LMVIDARC_SERVER"], "-noservice",
             "DATADIR:" + os.path.join(self.dir.name, "data"), "SERVERPORT:%d" % self.port],
            env=env, stdout=self.output, stderr=subprocess.STDOUT)

    def wait_listening(self, timeout=20.0, port=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port or self.port), timeout=0.5):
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


class VidarcClientTLSTest(unittest.TestCase):
    """The tls, ca_file and fingerprint keywords against the server program's TLS listener."""

    server = None

    @classmethod
    def setUpClass(cls):
        directory = tempfile.TemporaryDirectory(prefix="lmvclient-tls-")
        cls.certs = make_test_certs(directory.name)
        cls.tls_port = free_port()
        cls.server = ServerProcess({"TLSPort": cls.tls_port, "TLSCertificateFile": cls.certs["server_cert"],
                                    "TLSPrivateKeyFile": cls.certs["server_key"]}, directory)
        if not cls.server.wait_listening(port=cls.tls_port):
            log = cls.server.log()
            cls.server.stop()
            raise RuntimeError("the server did not start its TLS listener:\n" + log)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self, client, host="localhost", **keywords):
        return client.connect(host, self.tls_port, "Admin", "tulip", **keywords)

    def test_accepted_certificates(self):
        cases = [
            ("trusted CA", "localhost", dict(tls=True, ca_file=self.certs["ca_cert"])),
            ("CA file alone implies TLS", "localhost", dict(ca_file=self.certs["ca_cert"])),
            ("pinned", "127.0.0.1", dict(fingerprint=self.certs["server_fingerprint"])),
            ("pinned, lower case without colons", "127.0.0.1",
             dict(tls=True, fingerprint=self.certs["server_fingerprint"].replace(":", "").lower())),
        ]
        for name, host, keywords in cases:
            with self.subTest(name), VidarcClient() as client:
                self.assertTrue(self.connect(client, host, **keywords), client.last_error)
                self.assertEqual(client.get_recall_id_exists("NO-SUCH-ID"), (True, False))

    def test_refused_certificates(self):
        cases = [
            ("system store does not know the test CA", dict(tls=True), "certificate verify failed"),
            ("another certificate pinned", dict(fingerprint=self.certs["selfsigned_fingerprint"]),
             "fingerprint mismatch"),
            ("malformed pin", dict(fingerprint="12:34"), "not a SHA-256 fingerprint"),
        ]
        for name, keywords, reason in cases:
            with self.subTest(name), VidarcClient() as client:
                self.assertFalse(self.connect(client, **keywords))
                self.assertIn(reason, client.last_error)

    def test_plain_connect_to_the_tls_port_fails(self):
        with VidarcClient() as client:
            self.assertFalse(self.connect(client))


if __name__ == "__main__":
    unittest.main()

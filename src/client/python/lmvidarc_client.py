"""Python face of the lmVidarc automation client library (liblmVidarcClient.so), through ctypes.

    from lmvidarc_client import VidarcClient

    with VidarcClient() as client:
        if not client.connect("vidarc-host", 9595, "Admin", "secret"):
            print(client.last_error)
        ok, exists = client.get_recall_id_exists("NEWS-1")
        if ok and exists and not client.delete_clip_by_recall_id("NEWS-1"):
            print(client.last_error)

Calls never raise for a failed request: they return False and leave the reason in ``last_error``, which
keeps the text of the most recent failure (a later success does not clear it). Only loading the library can
raise (OSError). One object may be shared between threads; the library serialises its calls.
"""

import ctypes
import ctypes.util
import os
import threading

__all__ = ["VidarcClient", "load_library"]

_ENV_VAR = "LMVIDARC_CLIENT_LIB"


def load_library(path=None):
    """The client library: from path, else the file named by LMVIDARC_CLIENT_LIB, else the system loader."""
    name = path or os.environ.get(_ENV_VAR)
    if not name:
        name = ctypes.util.find_library("lmVidarcClient") or "liblmVidarcClient.so.1"
    lib = ctypes.CDLL(name)
    handle = ctypes.c_void_p
    lib.lmv_client_new.argtypes = []
    lib.lmv_client_new.restype = handle
    lib.lmv_client_free.argtypes = [handle]
    lib.lmv_client_free.restype = None
    lib.lmv_client_connect.argtypes = [handle, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
    lib.lmv_client_connect.restype = ctypes.c_int
    lib.lmv_client_connect_tls.argtypes = [
        handle, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p
    ]
    lib.lmv_client_connect_tls.restype = ctypes.c_int
    lib.lmv_client_copy_last_error.argtypes = [handle, ctypes.c_char_p, ctypes.c_size_t]
    lib.lmv_client_copy_last_error.restype = ctypes.c_size_t
    lib.lmv_client_get_recall_id_exists.argtypes = [handle, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    lib.lmv_client_get_recall_id_exists.restype = ctypes.c_int
    lib.lmv_client_delete_clip_by_recall_id.argtypes = [handle, ctypes.c_char_p]
    lib.lmv_client_delete_clip_by_recall_id.restype = ctypes.c_int
    lib.lmv_client_set_event_sink.argtypes = [handle, ctypes.c_void_p]
    lib.lmv_client_set_event_sink.restype = None
    return lib


def _utf8(text):
    return str(text).encode("utf-8")


class VidarcClient:
    """One connection to an lmVidarc server, logged in as an automation client."""

    def __init__(self, library=None):
        """library: a path to liblmVidarcClient.so or an already loaded library (see load_library)."""
        self._lib = library if isinstance(library, ctypes.CDLL) else load_library(library)
        self._lock = threading.Lock()  # guards _handle against close() racing a call
        self._handle = self._lib.lmv_client_new()
        self._closed_error = ""
        self._sink = None
        if not self._handle:
            raise MemoryError("lmv_client_new failed")

    def connect(self, host, port, user, password, tls=False, ca_file=None, fingerprint=None):
        """Connects and logs in asking for the administration right; False when that fails.

        tls=True connects to a server's TLS port: its certificate must verify against ca_file (a PEM file; None:
        the system's CA store) and name host, or, with fingerprint (SHA-256, hex with or without colons), be that
        certificate. Giving ca_file or fingerprint implies tls=True.
        """
        with self._lock:
            if not self._usable():
                return False
            try:
                port = int(port)
            except (TypeError, ValueError):
                port = 0
            if tls or ca_file is not None or fingerprint is not None:
                return bool(self._lib.lmv_client_connect_tls(self._handle, _utf8(host), port, _utf8(user),
                                                             _utf8(password), _utf8(ca_file or ""),
                                                             _utf8(fingerprint or "")))
            return bool(self._lib.lmv_client_connect(self._handle, _utf8(host), port, _utf8(user), _utf8(password)))

    @property
    def last_error(self):
        """The text of the most recent failure ("" when nothing has failed)."""
        with self._lock:
            if not self._handle:
                return self._closed_error
            size = self._lib.lmv_client_copy_last_error(self._handle, None, 0)
            buffer = ctypes.create_string_buffer(size + 1)
            self._lib.lmv_client_copy_last_error(self._handle, buffer, size + 1)
            return buffer.value.decode("utf-8", errors="replace")

    def get_recall_id_exists(self, recall_id):
        """(True, exists) when the server answered, (False, False) otherwise."""
        with self._lock:
            if not self._usable():
                return False, False
            exists = ctypes.c_int(0)
            ok = self._lib.lmv_client_get_recall_id_exists(self._handle, _utf8(recall_id), ctypes.byref(exists))
            return bool(ok), bool(ok and exists.value)

    def delete_clip_by_recall_id(self, recall_id):
        """True only when the server deleted the subclips carrying recall_id."""
        with self._lock:
            if not self._usable():
                return False
            return bool(self._lib.lmv_client_delete_clip_by_recall_id(self._handle, _utf8(recall_id)))

    def set_event_sink(self, sink):
        """Keeps sink for a future event interface; the client defines no events and never calls it."""
        with self._lock:
            self._sink = sink
            if self._handle:
                self._lib.lmv_client_set_event_sink(self._handle, None if sink is None else id(sink))

    def close(self):
        """Closes the connection and frees the handle; later calls return False. Closing twice is harmless."""
        with self._lock:
            if self._handle:
                self._lib.lmv_client_free(self._handle)
                self._handle = None
            self._closed_error = "Client is closed"

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()
        return False

    def __del__(self):
        # Runs also for an object whose __init__ failed half-way.
        if getattr(self, "_handle", None):
            self.close()

    def _usable(self):
        return self._handle is not None

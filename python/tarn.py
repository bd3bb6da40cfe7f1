"""The client of the Tarn broadcast service for Python, over the client
library's C functions (tarn_client.h) through ctypes.

    import tarn
    def got(text: bytes): print(text.decode())
    with tarn.Client(7061, got) as c:      # connects, launching the LServer
        c.set_repos("myrepos")
        c.set_state(tarn.BLOCAL)
        c.notify_all("hello")

Texts are str (sent as UTF-8) or bytes; broadcasts arrive as bytes, on the
client's listener thread, one at a time. Requests wait for no answer; a
client without a link is in state BINOP and drops them.

The library is looked for in TARN_CLIENT_LIBRARY (a path), else by the
system's search (libtarnlclient61.so.6, tarnlclient61.dll).
"""
import ctypes
import ctypes.util
import os
import sys

BNET, BLOCAL, BOFF, BINOP = 0, 1, 2, 3
_OK, _EINVAL, _ENOMEM = 0, -1, -2

# __cdecl on 32-bit Windows as everywhere else: CFUNCTYPE, not WINFUNCTYPE.
_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)


def _load(path=None):
    path = path or os.environ.get("TARN_CLIENT_LIBRARY")
    if not path:
        if sys.platform == "win32":
            path = "tarnlclient61.dll"
        else:
            path = ctypes.util.find_library("tarnlclient61") or "libtarnlclient61.so.6"
    lib = ctypes.CDLL(path)  # the functions are __cdecl on Windows too
    h = ctypes.c_void_p
    text = [ctypes.c_char_p, ctypes.c_size_t]
    for name, args, res in [
        ("tarn_client_create", [ctypes.c_int, _CALLBACK, ctypes.c_void_p], h),
        ("tarn_client_destroy", [h], None),
        ("tarn_client_state", [h], ctypes.c_int),
        ("tarn_client_attach", [h] + text + text, ctypes.c_int),
        ("tarn_client_set_repos", [h] + text, ctypes.c_int),
        ("tarn_client_select_server", [h] + text, ctypes.c_int),
        ("tarn_client_add_target", [h] + text, ctypes.c_int),
        ("tarn_client_del_target", [h] + text, ctypes.c_int),
        ("tarn_client_set_state", [h, ctypes.c_int], ctypes.c_int),
        ("tarn_client_notify", [h] + text + [ctypes.c_int], ctypes.c_int),
        ("tarn_client_notify_all", [h] + text + [ctypes.c_int], ctypes.c_int),
    ]:
        f = getattr(lib, name)
        f.argtypes, f.restype = args, res
    return lib


_lib = None


def _library():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def _bytes(text):
    if isinstance(text, str):
        return text.encode("utf-8")
    if isinstance(text, (bytes, bytearray, memoryview)):
        return bytes(text)
    raise TypeError("a text is str or bytes, not %s" % type(text).__name__)


def _check(rc):
    if rc == _ENOMEM:
        raise MemoryError("the client library ran out of memory; nothing was sent")
    if rc != _OK:
        raise ValueError("the client library refused the request (%d)" % rc)


class Client:
    """One connection to the LServer on port. on_broadcast(text: bytes) is
    called on the listener thread; an exception it raises is printed by
    ctypes and goes no further."""

    def __init__(self, port, on_broadcast=None):
        lib = _library()
        self._lib = lib
        self._on_broadcast = on_broadcast

        def received(_context, text, length):
            if self._on_broadcast is not None:
                self._on_broadcast(ctypes.string_at(text, length))

        # Kept for the client's lifetime: the library calls it until destroyed.
        self._callback = _CALLBACK(received)
        self._handle = lib.tarn_client_create(int(port), self._callback, None)
        if not self._handle:
            raise MemoryError("the client library ran out of memory")

    def close(self):
        """Closes the link; waits at most about five seconds for a running callback."""
        handle, self._handle = self._handle, None
        if handle:
            self._lib.tarn_client_destroy(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None):
            self.close()

    def _live(self):
        if not self._handle:
            raise ValueError("the client is closed")
        return self._handle

    @property
    def state(self):
        return self._lib.tarn_client_state(self._handle) if self._handle else BINOP

    def _text(self, fn, text):
        b = _bytes(text)
        _check(fn(self._live(), b, len(b)))

    def attach(self, first, second):
        a, b = _bytes(first), _bytes(second)
        _check(self._lib.tarn_client_attach(self._live(), a, len(a), b, len(b)))

    def set_repos(self, repos):
        self._text(self._lib.tarn_client_set_repos, repos)

    def select_server(self, server):
        self._text(self._lib.tarn_client_select_server, server)

    def add_target(self, target):
        self._text(self._lib.tarn_client_add_target, target)

    def del_target(self, target):
        self._text(self._lib.tarn_client_del_target, target)

    def set_state(self, state):
        _check(self._lib.tarn_client_set_state(self._live(), int(state)))

    def notify(self, text, local=False):
        b = _bytes(text)
        _check(self._lib.tarn_client_notify(self._live(), b, len(b), 1 if local else 0))

    def notify_all(self, text, local=False):
        b = _bytes(text)
        _check(self._lib.tarn_client_notify_all(self._live(), b, len(b), 1 if local else 0))

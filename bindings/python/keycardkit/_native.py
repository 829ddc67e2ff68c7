"""ctypes declarations of the kit's C API (keycardkit.h) and the loading of
the native libraries. Loaded on first use, so that a program that only talks
to keycardd needs no native library."""

import ctypes
import os
import struct
import sys
import threading

from .errors import LibraryNotFound

c_int32 = ctypes.c_int32
c_uint8 = ctypes.c_uint8
c_char_p = ctypes.c_char_p
c_void_p = ctypes.c_void_p
POINTER = ctypes.POINTER

RECORD_SIZE = 24
DATA_HEADER_SIZE = 17
DATA_RECORD_SIZE = 8
MAX_RECORD_COUNT = 1015
UID_SIZE = 24

# kk_outcome
OK, FAILED, NOT_VERIFIED, NO_CARD, CANCELLED, BAD_INPUT = range(6)
BAD_CHECKSUM, UNREACHABLE, BAD_KEY, BAD_ARGUMENT, READER_ERROR, INTERNAL = range(6, 12)

# kk_reader_kind
READER_RF, READER_CONTACT = 0, 1


class Result(ctypes.Structure):
    _fields_ = [("outcome", c_int32), ("code", c_int32), ("field", c_int32),
                ("meaning", ctypes.c_char * 160)]


class DateTime(ctypes.Structure):
    _fields_ = [("year", c_int32), ("month", c_int32), ("day", c_int32), ("hour", c_int32),
                ("minute", c_int32)]


class TimeOfDay(ctypes.Structure):
    _fields_ = [("hour", c_int32), ("minute", c_int32)]


class Key(ctypes.Structure):
    _fields_ = [("card_type", c_int32), ("hotel", ctypes.c_char * 8), ("area", c_int32),
                ("floor", c_int32), ("room", c_int32), ("card_serial", c_int32),
                ("floor_count", c_int32), ("valid_from", DateTime), ("valid_to", DateTime),
                ("time_from", TimeOfDay), ("time_to", TimeOfDay)]


class WriteResult(ctypes.Structure):
    _fields_ = [("record", c_uint8 * RECORD_SIZE), ("card_uid", ctypes.c_char * UID_SIZE),
                ("verified", c_int32)]


class ReadResult(ctypes.Structure):
    _fields_ = [("record", c_uint8 * RECORD_SIZE), ("card_uid", ctypes.c_char * UID_SIZE),
                ("has_key", c_int32), ("key", Key)]


assert ctypes.sizeof(Key) == 88 and ctypes.sizeof(Result) == 172

Record = c_uint8 * RECORD_SIZE
R = POINTER(Result)

# name: (result type, argument types)
_SIGNATURES = {
    "kk_key_init": (c_int32, [POINTER(Key)]),
    "kk_key_check": (c_int32, [POINTER(Key), R]),
    "kk_key_pack": (c_int32, [POINTER(Key), Record, R]),
    "kk_key_unpack": (c_int32, [Record, POINTER(Key), R]),
    "kk_record_seal": (c_int32, [Record, R]),
    "kk_field_name": (c_char_p, [c_int32]),
    "kk_outcome_name": (c_char_p, [c_int32]),
    "kk_card_name": (c_char_p, [c_int32]),
    "kk_status_text": (c_int32, [c_int32, c_int32, ctypes.c_char_p, c_int32]),
    "kk_rf_open": (c_int32, [c_char_p, POINTER(c_void_p), R]),
    "kk_contact_open": (c_int32, [c_int32, c_int32, POINTER(c_void_p), R]),
    "kk_reader_close": (None, [c_void_p]),
    "kk_reader_kind_of": (c_int32, [c_void_p]),
    "kk_cancel_new": (c_void_p, []),
    "kk_cancel_request": (None, [c_void_p]),
    "kk_cancel_free": (None, [c_void_p]),
    "kk_write_key": (c_int32, [c_void_p, c_int32, POINTER(Key), c_int32, c_int32, c_void_p,
                               POINTER(WriteResult), R]),
    "kk_write_record": (c_int32, [c_void_p, c_int32, Record, c_int32, c_int32, c_void_p,
                                  POINTER(WriteResult), R]),
    "kk_read_key": (c_int32, [c_void_p, c_int32, c_int32, c_void_p, POINTER(ReadResult), R]),
    "kk_read_records": (c_int32, [c_void_p, c_int32, c_int32, c_int32, c_int32, c_void_p,
                                  POINTER(c_uint8), POINTER(c_uint8), POINTER(c_int32),
                                  POINTER(c_int32), ctypes.c_char_p, R]),
    "kk_issue_card": (c_int32, [c_void_p, c_int32, c_int32, c_void_p, ctypes.c_char_p, R]),
    "kk_version": (c_char_p, []),
}

if sys.platform == "win32":
    # keycardkit.dll loads zarvel.dll, brisal.dll and mwic_32.dll beside it.
    _DEPENDENCIES = ["zarvel.dll", "mwic_32.dll", "brisal.dll"]
    _LIBRARY = "keycardkit.dll"
    # 32-bit Windows: every export is stdcall.
    _LOADER = ctypes.WinDLL if struct.calcsize("P") == 4 else ctypes.CDLL
else:
    _DEPENDENCIES = ["libzarvel.so.1", "libmwic_32.so.1", "libbrisal.so.1"]
    _LIBRARY = "libkeycardkit.so.1"
    _LOADER = ctypes.CDLL

_lock = threading.Lock()
_lib = None


def _load():
    libdir = os.environ.get("KEYCARDKIT_LIBDIR")
    if libdir:
        where = f"in KEYCARDKIT_LIBDIR={libdir}"
        if sys.platform == "win32":
            os.add_dll_directory(os.path.abspath(libdir))
        # Loaded from the folder first, the libraries it needs are then found
        # by their names whatever the system's search path says.
        for name in _DEPENDENCIES:
            path = os.path.join(libdir, name)
            if os.path.exists(path):
                try:
                    _LOADER(path)
                except OSError:
                    pass
        target = os.path.join(libdir, _LIBRARY)
    else:
        where = "on the system's library search path (set KEYCARDKIT_LIBDIR to a folder)"
        target = _LIBRARY
    try:
        lib = _LOADER(target)
    except OSError as error:
        raise LibraryNotFound(f"cannot load {_LIBRARY} {where}: {error}") from None
    for name, (restype, argtypes) in _SIGNATURES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFound(f"{target} has no export {name}: not the kit's C API, "
                                  "or an older one") from None
        function.restype = restype
        function.argtypes = argtypes
    return lib


def lib():
    """The loaded C API. Raises LibraryNotFound naming the library and where it
    was looked for."""
    global _lib
    with _lock:
        if _lib is None:
            _lib = _load()
        return _lib


def text(raw):
    return raw.decode("utf-8", "replace") if raw is not None else ""

"""keycardkit: hotel key cards from Python.

    import keycardkit as kk
    from datetime import datetime
    with kk.RfReader("COM1") as reader:              # kk.ContactReader() for the contact reader
        done = kk.write_key(reader, kk.Card.EM4150,
                            kk.Key(room=12, valid_to=datetime(2030, 12, 14, 12, 0)))
        print(done.verified, done.record.hex(), done.card_uid)
        key = kk.read_key(reader, kk.Card.EM4150)    # a kk.Key

A thin layer over the kit's C API (libkeycardkit.so.1 or keycardkit.dll, found
by its name or in the folder KEYCARDKIT_LIBDIR names), loaded on first use.
Failures raise CardError subclasses carrying .code and .meaning; a bad key
field raises KeyFieldError (a ValueError) naming the field, before any call.
kk.Service(url, token) does the same through keycardd.
"""

from .cards import (Cancel, ContactReader, ReadResult, RecordsResult, RfReader, WriteResult,
                    issue_card, pack, read_key, read_record, read_records, seal, status_text,
                    unpack, version, write_key, write_record)
from .errors import (BadChecksum, BadInput, BadRecord, Cancelled, CardError, CardFailed,
                     InternalError, KeyFieldError, LibraryNotFound, NoCard, NotVerified,
                     ReaderError, ReaderUnreachable, ServiceError, ServiceUnavailable,
                     UnknownReader)
from .key import Card, Key
from .service import Service

__all__ = [
    "Card", "Key", "RfReader", "ContactReader", "Cancel", "WriteResult", "ReadResult",
    "RecordsResult", "write_key", "write_record", "read_key", "read_record", "read_records",
    "issue_card", "pack", "unpack", "seal", "status_text", "version", "Service", "CardError",
    "CardFailed", "NotVerified", "NoCard", "Cancelled", "BadInput", "BadChecksum",
    "ReaderUnreachable", "ReaderError", "BadRecord", "InternalError", "ServiceError",
    "UnknownReader", "ServiceUnavailable", "KeyFieldError", "LibraryNotFound",
]
__version__ = "1.0.0"

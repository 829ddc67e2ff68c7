"""Readers and card operations over the C API: one call each, its outcome
turned into a return value or one exception."""

import ctypes
import dataclasses
import datetime as _dt
import threading

from . import _native as n
from .errors import (BadChecksum, BadInput, BadRecord, Cancelled, CardError, CardFailed,
                     InternalError, KeyFieldError, NoCard, NotVerified, ReaderError,
                     ReaderUnreachable)
from .key import Card, Key

__all__ = ["RfReader", "ContactReader", "Cancel", "WriteResult", "RecordsResult", "write_key",
           "write_record", "read_key", "read_record", "read_records", "issue_card", "pack",
           "unpack", "seal", "status_text", "version"]

_ERRORS = {
    n.FAILED: CardFailed,
    n.NOT_VERIFIED: NotVerified,
    n.NO_CARD: NoCard,
    n.CANCELLED: Cancelled,
    n.BAD_INPUT: BadInput,
    n.BAD_CHECKSUM: BadChecksum,
    n.UNREACHABLE: ReaderUnreachable,
    n.READER_ERROR: ReaderError,
    n.INTERNAL: InternalError,
}


def _raise_for(outcome, result, **details):
    """Returns on KK_OK; raises the outcome's exception otherwise."""
    if outcome == n.OK:
        return
    meaning = n.text(result.meaning)
    if outcome == n.BAD_KEY:
        field = n.text(n.lib().kk_field_name(result.field))
        raise KeyFieldError(field, meaning.split(": ", 1)[-1])
    if outcome == n.BAD_ARGUMENT:
        raise ValueError(meaning)
    raise _ERRORS.get(outcome, CardError)(meaning, result.code, **details)


# ---- Keys and records -----------------------------------------------------------

def _to_c(key):
    key.validate()
    c = n.Key()
    c.card_type = key.card_type
    c.hotel = key.hotel.encode("ascii")
    for name in ("area", "floor", "room", "card_serial", "floor_count"):
        setattr(c, name, getattr(key, name))
    for name in ("valid_from", "valid_to"):
        v = getattr(key, name)
        setattr(c, name, n.DateTime(v.year, v.month, v.day, v.hour, v.minute))
    for name in ("time_from", "time_to"):
        v = getattr(key, name)
        setattr(c, name, n.TimeOfDay(v.hour, v.minute))
    return c


def _from_c(c):
    def when(v):
        return _dt.datetime(v.year, v.month, v.day, v.hour, v.minute)

    return Key(card_type=c.card_type, hotel=n.text(c.hotel), area=c.area, floor=c.floor,
               room=c.room, card_serial=c.card_serial, floor_count=c.floor_count,
               valid_from=when(c.valid_from), valid_to=when(c.valid_to),
               time_from=_dt.time(c.time_from.hour, c.time_from.minute),
               time_to=_dt.time(c.time_to.hour, c.time_to.minute))


def _record(data):
    data = bytes(data)
    if len(data) != n.RECORD_SIZE:
        raise ValueError(f"a key record has {n.RECORD_SIZE} bytes, not {len(data)}")
    return n.Record(*data)


def pack(key):
    """The 24 record bytes of key as the encoder form writes them, byte 23 zero
    (the card library sets the checksum when it writes; seal() computes it)."""
    record, result = n.Record(), n.Result()
    _raise_for(n.lib().kk_key_pack(ctypes.byref(_to_c(key)), record, ctypes.byref(result)), result)
    return bytes(record)


def unpack(record):
    """The Key held by bytes 0 to 22 of record (byte 23 is not looked at).
    Raises KeyFieldError naming a date or time field whose bytes are no date."""
    c, result = n.Key(), n.Result()
    _raise_for(n.lib().kk_key_unpack(_record(record), ctypes.byref(c), ctypes.byref(result)),
               result)
    return _from_c(c)


def seal(record):
    """record with byte 23 set to the checksum the card library writes (this
    installation's seed, BRISAL_CRC8_SEED or the build's default)."""
    buffer, result = _record(record), n.Result()
    _raise_for(n.lib().kk_record_seal(buffer, ctypes.byref(result)), result)
    return bytes(buffer)


def status_text(code, reader="rf"):
    """What a library result code means, for a code from the "rf" or the
    "contact" reader (their codes overlap)."""
    kind = n.READER_CONTACT if reader == "contact" else n.READER_RF
    size = 160
    while True:
        buffer = ctypes.create_string_buffer(size)
        length = n.lib().kk_status_text(code, kind, buffer, size)
        if length < size:
            return n.text(buffer.value)
        size = length + 1


def version():
    """The native kit's version, "MAJOR.MINOR.PATCH"."""
    return n.text(n.lib().kk_version())


# ---- Readers and cancellation -----------------------------------------------------

class _Reader:
    _handle = None

    def close(self):
        """Closes the reader; later operations on it raise ValueError."""
        handle, self._handle = self._handle, None
        if handle:
            n.lib().kk_reader_close(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _open(self, opener, *args):
        handle, result = ctypes.c_void_p(), n.Result()
        _raise_for(opener(*args, ctypes.byref(handle), ctypes.byref(result)), result)
        self._handle = handle.value

    @property
    def handle(self):
        if not self._handle:
            raise ValueError("the reader is closed")
        return self._handle


class RfReader(_Reader):
    """The RF reader on a serial port "COM1" to "COM9" (on Linux, the device
    ZARVEL_COM<n> names). Raises ReaderError when the port cannot be opened."""

    def __init__(self, port="COM1"):
        self.port = port
        self._open(n.lib().kk_rf_open, port.encode("ascii"))


class ContactReader(_Reader):
    """The contact reader (mwic_32's auto_init; MWIC_CARD and MWIC_READER choose
    the card image or the PC/SC reader). Raises ReaderError when it cannot be
    opened."""

    def __init__(self, port=0, baud=9600):
        self._open(n.lib().kk_contact_open, port, baud)


class Cancel:
    """Ends the waits for a card it is given: cancel() from any thread."""

    def __init__(self):
        self._handle = n.lib().kk_cancel_new()
        if not self._handle:
            raise MemoryError("no cancellation handle")
        self._lock = threading.Lock()

    def cancel(self):
        with self._lock:
            if self._handle:
                n.lib().kk_cancel_request(self._handle)

    def __del__(self):
        handle, self._handle = getattr(self, "_handle", None), None
        if handle:
            n.lib().kk_cancel_free(handle)


# ---- Operations -----------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class WriteResult:
    """A key write that succeeded: verified is True when it was read back and
    found equal; record is the 24 bytes sent (byte 23 the checksum)."""

    verified: bool
    record: bytes
    card_uid: str


@dataclasses.dataclass(frozen=True)
class ReadResult:
    """A key read: the record's bytes, the card's serial and the key (None when
    the record's dates do not decode)."""

    record: bytes
    card_uid: str
    key: Key | None


@dataclasses.dataclass(frozen=True)
class RecordsResult:
    """A data-card read: the 17 header bytes, the number of the first record
    delivered, the records (8 bytes each) and the card's serial."""

    header: bytes
    first: int
    records: list
    card_uid: str


def _wait_args(wait, cancel):
    if wait < 0:
        raise ValueError("wait must not be negative")
    return int(round(wait * 1000)), (cancel._handle if cancel is not None else None)


def _write(function, reader, card, data, verify, wait, cancel):
    wait_ms, cancel_handle = _wait_args(wait, cancel)
    out, result = n.WriteResult(), n.Result()
    outcome = function(reader.handle, int(Card(card)), data, 1 if verify else 0, wait_ms,
                       cancel_handle, ctypes.byref(out), ctypes.byref(result))
    record, uid = bytes(out.record), n.text(out.card_uid)
    _raise_for(outcome, result, record=record, card_uid=uid or None)
    return WriteResult(verified=bool(out.verified), record=record, card_uid=uid)


def write_key(reader, card, key, *, verify=True, wait=0.0, cancel=None):
    """Writes key to a card of kind card (EM4150, T5557, SLE4442), waiting up to
    wait seconds for it, and reads it back unless verify=False. Returns a
    WriteResult; raises KeyFieldError before anything is sent for a bad key,
    NotVerified when the card did not keep the record, and the CardError of
    any other failure."""
    return _write(n.lib().kk_write_key, reader, card, ctypes.byref(_to_c(key)), verify, wait,
                  cancel)


def write_record(reader, card, record, *, verify=True, wait=0.0, cancel=None):
    """As write_key, for 24 record bytes (0 to 22 written as they are)."""
    return _write(n.lib().kk_write_record, reader, card, _record(record), verify, wait, cancel)


def read_record(reader, card, *, wait=0.0, cancel=None):
    """Reads and checks a card's key record. Returns a ReadResult; raises
    BadChecksum (record: the bytes read) and the other CardErrors."""
    wait_ms, cancel_handle = _wait_args(wait, cancel)
    out, result = n.ReadResult(), n.Result()
    outcome = n.lib().kk_read_key(reader.handle, int(Card(card)), wait_ms, cancel_handle,
                                  ctypes.byref(out), ctypes.byref(result))
    record, uid = bytes(out.record), n.text(out.card_uid)
    _raise_for(outcome, result, record=record, card_uid=uid or None)
    return ReadResult(record=record, card_uid=uid, key=_from_c(out.key) if out.has_key else None)


def read_key(reader, card, *, wait=0.0, cancel=None):
    """The Key on a card (EM4150, T5557, SLE4442). Raises BadRecord when the
    record's checksum is right but it holds no dates, and the CardErrors of
    read_record."""
    read = read_record(reader, card, wait=wait, cancel=cancel)
    if read.key is None:
        raise BadRecord("the record holds no valid dates", 0, record=read.record,
                        card_uid=read.card_uid)
    return read.key


def read_records(reader, card, first, count, *, wait=0.0, cancel=None):
    """Reads up to count (0 to 1015) records from record number first of a data
    card (EM4150, AT24C64). Returns a RecordsResult. A card without a data-card
    header raises CardFailed with code 50."""
    if not 0 <= count <= n.MAX_RECORD_COUNT:
        raise ValueError(f"count must lie in 0 to {n.MAX_RECORD_COUNT}")
    wait_ms, cancel_handle = _wait_args(wait, cancel)
    header = (n.c_uint8 * n.DATA_HEADER_SIZE)()
    records = (n.c_uint8 * max(1, count * n.DATA_RECORD_SIZE))()
    delivered, first_out = n.c_int32(), n.c_int32()
    uid = ctypes.create_string_buffer(n.UID_SIZE)
    result = n.Result()
    outcome = n.lib().kk_read_records(reader.handle, int(Card(card)), first, count, wait_ms,
                                      cancel_handle, header, records, ctypes.byref(delivered),
                                      ctypes.byref(first_out), uid, ctypes.byref(result))
    _raise_for(outcome, result, card_uid=n.text(uid.value) or None)
    raw = bytes(records)
    return RecordsResult(header=bytes(header), first=first_out.value,
                         records=[raw[i * 8:i * 8 + 8] for i in range(delivered.value)],
                         card_uid=n.text(uid.value))


def issue_card(reader, card, *, wait=0.0, cancel=None):
    """Gives a factory-fresh card (EM4150, T5557, SLE4442) this installation's
    card password; a card that has it already is left alone. Returns the card's
    serial as hex."""
    wait_ms, cancel_handle = _wait_args(wait, cancel)
    uid, result = ctypes.create_string_buffer(n.UID_SIZE), n.Result()
    outcome = n.lib().kk_issue_card(reader.handle, int(Card(card)), wait_ms, cancel_handle, uid,
                                    ctypes.byref(result))
    _raise_for(outcome, result)
    return n.text(uid.value)

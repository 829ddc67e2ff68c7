"""The exceptions of keycardkit: one class per family of failure."""

__all__ = [
    "CardError", "CardFailed", "NotVerified", "NoCard", "Cancelled", "BadInput",
    "BadChecksum", "ReaderUnreachable", "ReaderError", "BadRecord", "InternalError",
    "ServiceError", "UnknownReader", "ServiceUnavailable", "KeyFieldError", "LibraryNotFound",
]


class CardError(Exception):
    """A card or reader operation that did not succeed.

    code is the library's result code of the deciding call (None when there was
    none, as for a service's refusal), meaning says what it means, and record and
    card_uid carry the record bytes and card serial when the operation got them.
    """

    def __init__(self, meaning, code=None, *, record=None, card_uid=None):
        super().__init__(meaning if code is None else f"{meaning} (code {code})")
        self.code = code
        self.meaning = meaning
        self.record = record
        self.card_uid = card_uid


class CardFailed(CardError):
    """A library call failed: the card refused (a wrong password, a protected
    card) or the reader reported a status."""


class NotVerified(CardError):
    """The card acknowledged the write but the record read back differs: written
    but not verified. record holds the bytes sent."""


class NoCard(CardError):
    """No card was presented within the wait."""


class Cancelled(CardError):
    """The wait for a card was cancelled."""


class BadInput(CardError):
    """The request does not fit the card or reader (a contact card on the RF
    reader, a card kind without key records); nothing was sent."""


class BadChecksum(CardError):
    """The key record's checksum is wrong: a damaged record, a blank card or a
    card of another site. record holds the bytes read."""


class ReaderUnreachable(CardError):
    """The reader does not answer."""


class ReaderError(CardError):
    """The reader cannot be opened: missing, in use, or its library is absent."""


class BadRecord(CardError):
    """The record's checksum is right but its dates are no dates: no key."""


class InternalError(CardError):
    """A failure inside the library (out of memory)."""


class ServiceError(CardError):
    """keycardd refused the request (a bad token, a malformed request, an
    internal error). status is the HTTP status."""

    def __init__(self, meaning, code=None, *, status=None, **kwargs):
        super().__init__(meaning, code, **kwargs)
        self.status = status


class UnknownReader(ServiceError):
    """keycardd has no reader of that name."""


class ServiceUnavailable(ServiceError):
    """keycardd cannot serve now: the reader is busy, the service is stopping or
    its journal cannot be written. The card was not touched."""


class KeyFieldError(ValueError):
    """A key field out of range or malformed. field is the field's name ("room"),
    reason what is wrong with it; str() reads "room: 300 is outside 0 to 255"."""

    def __init__(self, field, reason):
        super().__init__(f"{field}: {reason}")
        self.field = field
        self.reason = reason


class LibraryNotFound(OSError):
    """The native library could not be loaded; the message names it and where
    it was looked for."""

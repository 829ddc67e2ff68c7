"""The typed guest key, with the service's field names, defaults and ranges."""

import dataclasses
import datetime as _dt
import enum

from .errors import KeyFieldError

__all__ = ["Card", "Key"]

_HEX = set("0123456789abcdefABCDEF")


class Card(enum.IntEnum):
    """Card kinds. Key records live on EM4150, T5557 and SLE4442 cards; data-card
    records on EM4150 and AT24C64 cards."""

    EM4150 = 0
    T5557 = 1
    SLE4442 = 2
    AT24C64 = 3

    @property
    def is_rf(self):
        """True for the cards of the RF reader, False for the contact reader's."""
        return self in (Card.EM4150, Card.T5557)


def _now():
    return _dt.datetime.now().replace(second=0, microsecond=0)


@dataclasses.dataclass(kw_only=True)
class Key:
    """A guest key. Every field is checked when the key is built and again before
    any library call: numbers 0 to 255, hotel six hex digits, dates in 2000 to
    2099. valid_from defaults to the current minute; valid_to is required.
    Seconds are dropped when the key is written."""

    card_type: int = 1
    hotel: str = "333033"
    area: int = 1
    floor: int = 1
    room: int = 1
    card_serial: int = 1
    floor_count: int = 0
    valid_from: _dt.datetime = dataclasses.field(default_factory=_now)
    valid_to: _dt.datetime
    time_from: _dt.time = _dt.time(0, 0)
    time_to: _dt.time = _dt.time(23, 59)

    def __post_init__(self):
        self.validate()
        # The record holds the code's bytes; read back, they are upper case.
        self.hotel = self.hotel.upper()

    def validate(self):
        """Raises KeyFieldError naming the first field (in record order) that is
        out of range or of the wrong type."""
        for name in ("card_type",):
            _byte(name, getattr(self, name))
        if not isinstance(self.hotel, str) or len(self.hotel) != 6 or not set(self.hotel) <= _HEX:
            raise KeyFieldError("hotel", f"{self.hotel!r} is not six hexadecimal digits")
        for name in ("area", "floor", "room", "card_serial", "floor_count"):
            _byte(name, getattr(self, name))
        for name in ("valid_from", "valid_to"):
            value = getattr(self, name)
            if not isinstance(value, _dt.datetime):
                raise KeyFieldError(name, f"{value!r} is not a datetime")
            if not 2000 <= value.year <= 2099:
                raise KeyFieldError(name, f"year {value.year} is outside 2000 to 2099")
        for name in ("time_from", "time_to"):
            value = getattr(self, name)
            if not isinstance(value, _dt.time):
                raise KeyFieldError(name, f"{value!r} is not a time")


def _byte(name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise KeyFieldError(name, f"{value!r} is not a whole number")
    if not 0 <= value <= 255:
        raise KeyFieldError(name, f"{value} is outside 0 to 255")

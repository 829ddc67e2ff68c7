"""Keys and records without a reader: the golden table, the field checks,
and a missing library."""

import datetime
import os
import subprocess
import sys

import pytest

import keycardkit as kk

GUEST = dict(room=12, valid_to=datetime.datetime(2030, 12, 14, 12, 0))


def test_golden_table_packs_seals_and_unpacks(golden):
    _, rows = golden
    for name, fields, record in rows:
        key = kk.Key(**fields)
        assert kk.pack(key) == record[:23] + b"\0", name
        assert kk.seal(kk.pack(key)) == record, name
        assert kk.unpack(record) == key, name


def test_initial_values_are_the_forms_first_row(golden):
    name, fields, _ = golden[1][0]
    assert name == "form_initial"
    defaults = kk.Key(valid_from=fields["valid_from"], valid_to=fields["valid_to"])
    assert defaults == kk.Key(**fields)


@pytest.mark.parametrize("field, value, reason", [
    ("card_type", 256, "256 is outside 0 to 255"),
    ("card_type", True, "True is not a whole number"),
    ("hotel", "33303", "'33303' is not six hexadecimal digits"),
    ("hotel", "33303G", "'33303G' is not six hexadecimal digits"),
    ("area", -1, "-1 is outside 0 to 255"),
    ("room", 300, "300 is outside 0 to 255"),
    ("floor_count", "2", "'2' is not a whole number"),
    ("valid_from", datetime.datetime(1999, 12, 31, 23, 0), "year 1999 is outside 2000 to 2099"),
    ("valid_to", datetime.datetime(2100, 1, 1), "year 2100 is outside 2000 to 2099"),
    ("valid_to", datetime.date(2030, 1, 1), "datetime.date(2030, 1, 1) is not a datetime"),
    ("time_to", "23:59", "'23:59' is not a time"),
])
def test_a_bad_field_is_named_when_the_key_is_built(field, value, reason):
    with pytest.raises(kk.KeyFieldError) as raised:
        kk.Key(**{**GUEST, field: value})
    assert raised.value.field == field
    assert raised.value.reason == reason
    assert str(raised.value) == f"{field}: {reason}"


def test_the_hotel_code_reads_as_the_card_gives_it_back():
    key = kk.Key(hotel="a1b2c3", **GUEST)
    assert key.hotel == "A1B2C3"
    assert kk.unpack(kk.pack(key)) == key


def test_a_field_spoiled_after_building_is_caught_before_the_library():
    key = kk.Key(**GUEST)
    key.room = 256
    with pytest.raises(kk.KeyFieldError, match="^room: 256"):
        kk.pack(key)


def test_unpack_names_the_date_that_is_no_date(golden):
    record = bytearray(golden[1][0][2])
    record[10] = 0x13  # valid_from month 13
    with pytest.raises(kk.KeyFieldError) as raised:
        kk.unpack(bytes(record))
    assert raised.value.field == "valid_from"
    with pytest.raises(ValueError, match="24 bytes, not 23"):
        kk.unpack(bytes(23))


def test_status_text_of_either_reader():
    assert kk.status_text(0) == "success"
    assert kk.status_text(2) == "reader status 0x02: password refused"
    assert kk.status_text(-107, "contact") == "card refused the security code"


def test_a_missing_library_is_a_clear_error_not_a_crash(tmp_path):
    program = (
        "import datetime, keycardkit as kk\n"
        "key = kk.Key(room=1, valid_to=datetime.datetime(2030, 1, 1))\n"  # no library needed
        "try:\n"
        "    kk.RfReader('COM1')\n"
        "except kk.LibraryNotFound as e:\n"
        "    print('missing:', e)\n")
    env = dict(os.environ, KEYCARDKIT_LIBDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "missing: cannot load libkeycardkit.so.1 in KEYCARDKIT_LIBDIR=" + str(tmp_path) in \
        done.stdout

"""Card operations on the RF reader simulator and on SLE4442 card images."""

import datetime
import os
import subprocess
import sys
import threading
import time

import pytest

import keycardkit as kk

GUEST = kk.Key(floor=5, room=12, valid_from=datetime.datetime(2026, 12, 12, 14, 0),
               valid_to=datetime.datetime(2030, 12, 14, 12, 0))


def test_rf_golden_rows_written_verified_and_read_back(rf_sim, golden):
    rf_sim.present()
    with kk.RfReader("COM1") as reader:
        assert kk.issue_card(reader, kk.Card.EM4150) == "1A2B3C4D"
        for name, fields, record in golden[1]:
            done = kk.write_key(reader, kk.Card.EM4150, kk.Key(**fields))
            assert done.verified, name
            assert done.record == record, name
            assert done.card_uid == "1A2B3C4D"
            assert kk.read_key(reader, kk.Card.EM4150) == kk.Key(**fields), name


def test_t5557_issued_and_written(rf_sim):
    rf_sim.present("t5557", "55667788")
    with kk.RfReader("COM1") as reader:
        kk.issue_card(reader, kk.Card.T5557)
        assert kk.write_key(reader, kk.Card.T5557, GUEST).verified
        assert kk.read_key(reader, kk.Card.T5557) == GUEST


def test_card_of_another_site_is_refused_with_its_code(rf_sim):
    rf_sim.present(password="01020304")
    with kk.RfReader("COM1") as reader:
        with pytest.raises(kk.CardFailed) as raised:
            kk.write_key(reader, kk.Card.EM4150, GUEST)
    assert raised.value.code == 2
    assert raised.value.meaning == "reader status 0x02: password refused"
    assert isinstance(raised.value, kk.CardError)


def test_no_card_now_or_within_the_wait(rf_sim):
    with kk.RfReader("COM1") as reader:
        with pytest.raises(kk.NoCard) as raised:
            kk.read_key(reader, kk.Card.EM4150)
        assert raised.value.code == 1
        start = time.monotonic()
        with pytest.raises(kk.NoCard):
            kk.read_key(reader, kk.Card.EM4150, wait=0.3)
        assert 0.3 <= time.monotonic() - start < 3


def test_a_card_presented_during_the_wait_is_taken(rf_sim):
    with kk.RfReader("COM1") as reader:
        later = threading.Timer(0.3, rf_sim.present)
        later.start()
        try:
            assert kk.issue_card(reader, kk.Card.EM4150, wait=10) == "1A2B3C4D"
        finally:
            later.join()


def test_cancel_ends_the_wait_from_another_thread(rf_sim):
    with kk.RfReader("COM1") as reader:
        cancel = kk.Cancel()
        clerk = threading.Timer(0.2, cancel.cancel)
        clerk.start()
        start = time.monotonic()
        with pytest.raises(kk.Cancelled):
            kk.read_key(reader, kk.Card.EM4150, wait=30, cancel=cancel)
        clerk.join()
        assert time.monotonic() - start < 5


def test_record_of_another_seed_is_a_bad_checksum(rf_sim, monkeypatch):
    rf_sim.present()
    with kk.RfReader("COM1") as reader:
        kk.issue_card(reader, kk.Card.EM4150)
        written = kk.write_key(reader, kk.Card.EM4150, GUEST)
        monkeypatch.setenv("BRISAL_CRC8_SEED", "0x11")
        with pytest.raises(kk.BadChecksum) as raised:
            kk.read_key(reader, kk.Card.EM4150)
    assert raised.value.code == 255
    assert raised.value.record == written.record


def test_wrong_reader_for_the_card_and_closed_readers(rf_sim):
    reader = kk.RfReader("COM1")
    with pytest.raises(kk.BadInput):
        kk.read_key(reader, kk.Card.SLE4442)
    reader.close()
    with pytest.raises(ValueError, match="closed"):
        kk.read_key(reader, kk.Card.EM4150)


def test_ports_that_cannot_be_opened(monkeypatch):
    monkeypatch.setenv("ZARVEL_COM9", "/nonexistent/port")
    with pytest.raises(kk.ReaderError, match="COM9"):
        kk.RfReader("COM9")
    with pytest.raises(ValueError):
        kk.RfReader("COM0")


def test_sle4442_issued_written_and_read(sle_card, golden):
    name, fields, record = golden[1][-1]
    with kk.ContactReader() as reader:
        assert kk.issue_card(reader, kk.Card.SLE4442) == "11223344"
        done = kk.write_key(reader, kk.Card.SLE4442, kk.Key(**fields))
        assert done.verified and done.record == record and done.card_uid == "11223344"
        assert kk.read_key(reader, kk.Card.SLE4442) == kk.Key(**fields)


def test_sle4442_that_refuses_the_code_is_a_card_error(sle_card):
    # A card issued for another site: this installation's code is refused.
    subprocess.run([os.path.join(os.environ["KEYCARDKIT_BIN"], "mwic-card"), "set-psc",
                    sle_card, "123456"], check=True, capture_output=True, timeout=60)
    with kk.ContactReader() as reader:
        with pytest.raises(kk.CardError) as raised:
            kk.write_key(reader, kk.Card.SLE4442, GUEST)
    assert raised.value.code == -107
    assert raised.value.meaning == "card refused the security code"


def test_a_write_the_card_did_not_keep_is_not_verified(tmp_path):
    """Through the recording stand-in for the contact library, whose write
    says 0 and changes nothing."""
    fake = os.environ.get("KEYCARDKIT_MWIC_FAKE_DIR")
    if not fake:
        pytest.skip("KEYCARDKIT_MWIC_FAKE_DIR names no stand-in contact library")
    card = tmp_path / "fake-card"
    memory = "A2131091" + "FF" * 24 + "01020304" + "FF" * 224
    card.write_text(memory)
    program = (
        "import datetime, keycardkit as kk\n"
        "key = kk.Key(room=7, valid_to=datetime.datetime(2030, 12, 14, 12, 0))\n"
        "with kk.ContactReader() as reader:\n"
        "    try:\n"
        "        kk.write_key(reader, kk.Card.SLE4442, key)\n"
        "    except kk.NotVerified as e:\n"
        "        print('not verified', e.code, e.meaning, e.record.hex(), e.card_uid)\n")
    libdir = os.environ["KEYCARDKIT_LIBDIR"]
    env = {k: v for k, v in os.environ.items() if k != "KEYCARDKIT_LIBDIR"}
    env.update(LD_LIBRARY_PATH=f"{fake}:{libdir}", MWIC_FAKE_CARD=str(card),
               MWIC_FAKE_RESULT_swr_4442="0")
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    assert words[:3] == ["not", "verified", "255"], done.stdout
    assert "written but not verified" in done.stdout
    assert words[-1] == "01020304"


def test_a_key_card_is_no_data_card(rf_sim):
    rf_sim.present()
    with kk.RfReader("COM1") as reader:
        kk.issue_card(reader, kk.Card.EM4150)
        kk.write_key(reader, kk.Card.EM4150, GUEST)
        with pytest.raises(kk.CardFailed) as raised:
            kk.read_records(reader, kk.Card.EM4150, 0, 2)
        assert raised.value.code == 50
        with pytest.raises(ValueError, match="0 to 1015"):
            kk.read_records(reader, kk.Card.EM4150, 0, 1016)

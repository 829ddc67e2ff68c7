"""kk.Service against a running keycardd: the same calls and the same
exceptions as the library."""

import datetime
import threading
import time

import pytest

import keycardkit as kk

GUEST = kk.Key(floor=5, room=12, valid_from=datetime.datetime(2026, 12, 12, 14, 0),
               valid_to=datetime.datetime(2030, 12, 14, 12, 0))


def test_write_read_and_journal(keycardd):
    service = kk.Service(keycardd.url, keycardd.token)
    done = service.write_key("desk-rf", kk.Card.EM4150, GUEST)
    assert done.verified and done.card_uid == "1A2B3C4D"
    assert done.record[:23] == kk.pack(GUEST)[:23]
    assert service.read_key("desk-rf", kk.Card.EM4150) == GUEST
    assert service.write_key("desk-contact", kk.Card.SLE4442, GUEST).card_uid == "11223344"
    entries = service.journal(limit=3)
    assert [e["operation"] for e in entries] == ["write-key", "read-key", "write-key"]
    assert [e["reader"] for e in entries] == ["desk-contact", "desk-rf", "desk-rf"]
    assert entries[0]["room"] == 12 and entries[0]["verified"] is True


def test_refusals_raise_the_librarys_exceptions(keycardd):
    service = kk.Service(keycardd.url, keycardd.token)
    with pytest.raises(kk.BadInput):
        service.write_key("desk-rf", kk.Card.SLE4442, GUEST)
    with pytest.raises(kk.UnknownReader) as raised:
        service.read_key("desk-9", kk.Card.EM4150)
    assert raised.value.status == 404
    with pytest.raises(kk.KeyFieldError) as raised:
        service._call("POST", "/v1/keys", {"reader": "desk-rf", "card": "em4150",
                                           "key": {"room": 300, "valid_to": "2030-12-14T12:00"}})
    assert raised.value.field == "room"
    with pytest.raises(kk.ServiceError) as raised:
        kk.Service(keycardd.url, "0" * 64).journal()
    assert raised.value.status == 401


def test_card_failures_through_the_service(keycardd):
    service = kk.Service(keycardd.url, keycardd.token)
    keycardd.sim.present(password="01020304")  # another site's tag
    with pytest.raises(kk.CardFailed) as raised:
        service.write_key("desk-rf", kk.Card.EM4150, GUEST)
    assert raised.value.code == 2
    keycardd.sim.remove()
    with pytest.raises(kk.NoCard):
        service.read_key("desk-rf", kk.Card.EM4150)


def test_a_cancelled_wait_raises_cancelled(keycardd):
    service = kk.Service(keycardd.url, keycardd.token)
    keycardd.sim.remove()
    raised = []

    def read():
        try:
            service.read_key("desk-rf", kk.Card.EM4150)
        except kk.CardError as error:
            raised.append(error)

    reader = threading.Thread(target=read)
    reader.start()
    for _ in range(250):  # until the read waits for its card
        if service.cancel("desk-rf"):
            break
        time.sleep(0.02)
    reader.join(timeout=30)
    assert len(raised) == 1 and isinstance(raised[0], kk.Cancelled), raised

"""A client for the encoder service keycardd, over urllib."""

import datetime as _dt
import json
import urllib.error
import urllib.parse
import urllib.request

from .cards import WriteResult
from .errors import (BadChecksum, BadInput, Cancelled, CardFailed, KeyFieldError, NoCard, NotVerified,
                     ReaderUnreachable, ServiceError, ServiceUnavailable, UnknownReader)
from .key import Card, Key

__all__ = ["Service"]

_CARD_NAMES = {Card.EM4150: "em4150", Card.T5557: "t5557", Card.SLE4442: "sle4442"}


def _key_json(key):
    key.validate()
    when = "%Y-%m-%dT%H:%M"
    return {
        "card_type": key.card_type, "hotel": key.hotel, "area": key.area, "floor": key.floor,
        "room": key.room, "card_serial": key.card_serial, "floor_count": key.floor_count,
        "valid_from": key.valid_from.strftime(when), "valid_to": key.valid_to.strftime(when),
        "time_from": key.time_from.strftime("%H:%M"), "time_to": key.time_to.strftime("%H:%M"),
    }


def _key_from_json(j):
    when = "%Y-%m-%dT%H:%M"
    return Key(card_type=j["card_type"], hotel=j["hotel"], area=j["area"], floor=j["floor"],
               room=j["room"], card_serial=j["card_serial"], floor_count=j["floor_count"],
               valid_from=_dt.datetime.strptime(j["valid_from"], when),
               valid_to=_dt.datetime.strptime(j["valid_to"], when),
               time_from=_dt.datetime.strptime(j["time_from"], "%H:%M").time(),
               time_to=_dt.datetime.strptime(j["time_to"], "%H:%M").time())


def _error(status, body):
    """The exception of an error answer: the same classes as the library's."""
    sentence = body.get("error") or f"HTTP {status}"
    code = body.get("result")
    record = bytes.fromhex(body["record"]) if body.get("record") else None
    details = {"record": record, "card_uid": body.get("card_uid")}
    if status == 422 and body.get("fields"):
        first = body["fields"][0]
        field = first.get("field", "")
        field = field[4:] if field.startswith("key.") else field
        reason = first.get("error", sentence)
        prefix = f"key.{field} "
        return KeyFieldError(field, reason[len(prefix):] if reason.startswith(prefix) else reason)
    if status == 409:
        cls = NotVerified if body.get("verified") is False else CardFailed
        return cls(sentence, code, **details)
    if status == 422:
        cls = BadChecksum if code == 255 else BadInput
        return cls(sentence, code, **details)
    if status == 504:
        return NoCard(sentence, code, **details)
    if status == 404:
        return UnknownReader(sentence, code, status=status)
    if status == 503:
        if "does not answer" in sentence or "cannot be opened" in sentence:
            return ReaderUnreachable(sentence, code, **details)
        if "was cancelled" in sentence:
            return Cancelled(sentence, code, **details)
        return ServiceUnavailable(sentence, code, status=status, **details)
    return ServiceError(sentence, code, status=status, **details)


class Service:
    """A client of keycardd at url ("http://127.0.0.1:8080"), with the bearer
    token its routes need. Failures raise the same exceptions as the library
    (NotVerified, NoCard, BadChecksum, KeyFieldError, ...), refusals of the
    service itself ServiceError with the HTTP status."""

    def __init__(self, url="http://127.0.0.1:8080", token=None, *, timeout=60.0):
        self.url = url.rstrip("/")
        self.token = token
        self.timeout = timeout

    def _call(self, method, path, body=None, query=None):
        url = self.url + path
        if query:
            url += "?" + urllib.parse.urlencode({k: v for k, v in query.items() if v is not None})
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(url, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", f"Bearer {self.token}")
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as answer:
                return json.loads(answer.read() or b"{}")
        except urllib.error.HTTPError as answer:
            try:
                body = json.loads(answer.read() or b"{}")
            except ValueError:
                body = {}
            raise _error(answer.code, body if isinstance(body, dict) else {}) from None

    def health(self):
        """GET /v1/health: {"status", "version", "readers"}."""
        return self._call("GET", "/v1/health")

    def readers(self):
        """The configured readers, as keycardd lists them."""
        return self._call("GET", "/v1/readers")["readers"]

    def write_key(self, reader, card, key, *, verify=True):
        """Writes key through keycardd's reader named reader. Returns a
        WriteResult; raises as the library's write_key does."""
        body = {"reader": reader, "card": _CARD_NAMES[Card(card)], "key": _key_json(key),
                "verify": bool(verify)}
        answer = self._call("POST", "/v1/keys", body)
        return WriteResult(verified=bool(answer.get("verified")),
                           record=bytes.fromhex(answer["record"]), card_uid=answer["card_uid"])

    def read_key(self, reader, card):
        """The Key on the card in keycardd's reader named reader."""
        name = urllib.parse.quote(reader, safe="")
        answer = self._call("GET", f"/v1/readers/{name}/key",
                            query={"card": _CARD_NAMES[Card(card)]})
        if answer.get("key") is None:
            raise CardFailed("the record holds no valid dates", answer.get("result"),
                             record=bytes.fromhex(answer["record"]), card_uid=answer["card_uid"])
        return _key_from_json(answer["key"])

    def cancel(self, reader):
        """Cancels a wait for a card on the named reader; True when one was waiting."""
        name = urllib.parse.quote(reader, safe="")
        return bool(self._call("POST", f"/v1/readers/{name}/cancel")["cancelled"])

    def journal(self, limit=None, before=None):
        """The journal's newest entries (at most limit, 1 to 1000; ids below
        before), newest first, as dicts."""
        return self._call("GET", "/v1/journal", query={"limit": limit, "before": before})["entries"]

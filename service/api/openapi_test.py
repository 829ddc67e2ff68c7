"""keycardd's OpenAPI document against the service itself.

Starts an RF reader simulator with an EM4150 tag, a contact card image and
keycardd on them (plus a reader whose port is missing), then checks that
  - GET /openapi.json answers the document without a token;
  - the document is a well-formed OpenAPI 3.1 document: its required members,
    every $ref resolves, every schema is a valid JSON Schema (2020-12), path
    parameters match the path templates, operation ids are unique;
  - every route the service's sources register under /v1/ (and /openapi.json)
    is documented with its method, every documented one is answered, and the
    other methods on those paths are not;
  - real answers of every route, successes and errors, match the document's
    schema for their status (python3-jsonschema).
Every process it starts is stopped at the end, also on failure.

    openapi_test.py --bin build/default/bin --document service/api/openapi.json
"""

import argparse
import copy
import ctypes
import glob
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "src")
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH"]
CARD_WAIT_MS = 300


def die_with_parent():
    """Runs in each child before exec: it gets SIGTERM when this test dies."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def first_line(stream, pattern, timeout, what):
    """The first line of stream matching pattern, read on a thread so the wait is bounded."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"{what}: nothing after {timeout} s")
        try:
            line = lines.get(timeout=left)
        except queue.Empty:
            continue
        if line is None:
            raise AssertionError(f"{what}: the program ended first")
        found = re.search(pattern, line)
        if found:
            return found


def run(args, env):
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed: {done.stdout}{done.stderr}")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


# ---- The document ---------------------------------------------------------------

def resolve(doc, ref):
    check(ref.startswith("#/"), f"$ref {ref} points outside the document")
    node = doc
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        check(isinstance(node, dict) and part in node, f"$ref {ref} does not resolve")
        node = node[part]
    return node


def inline(doc, node):
    """node with every $ref replaced by what it points to (the document has no cycles)."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = inline(doc, resolve(doc, node["$ref"]))
            rest = {k: v for k, v in node.items() if k != "$ref"}
            return {**target, **inline(doc, rest)} if rest else target
        return {k: inline(doc, v) for k, v in node.items()}
    if isinstance(node, list):
        return [inline(doc, v) for v in node]
    return node


def schemas_in(node):
    """Every JSON Schema the document holds (under schema keys and components)."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "schema" and isinstance(value, dict):
                yield value
            elif key == "schemas" and isinstance(value, dict):
                yield from value.values()
            yield from schemas_in(value)
    elif isinstance(node, list):
        for value in node:
            yield from schemas_in(value)


def check_document(doc):
    check(isinstance(doc.get("openapi"), str) and doc["openapi"].startswith("3.1."),
          "openapi is 3.1.x")
    info = doc.get("info", {})
    check(isinstance(info.get("title"), str) and isinstance(info.get("version"), str),
          "info has a title and a version")
    check(isinstance(doc.get("paths"), dict) and doc["paths"], "paths is a non-empty object")
    inline(doc, doc)  # every $ref resolves
    for schema in schemas_in(doc):
        jsonschema.Draft202012Validator.check_schema(inline(doc, schema))
    ids = []
    for path, item in doc["paths"].items():
        check(path.startswith("/"), f"path {path} starts with /")
        templated = set(re.findall(r"\{([^}]+)\}", path))
        for method, op in item.items():
            check(method.upper() in METHODS, f"{path}: {method} is a method")
            check(op.get("responses"), f"{method} {path} has responses")
            for status, response in op["responses"].items():
                check(re.fullmatch(r"[1-5][0-9][0-9]", status), f"{method} {path}: status {status}")
                check("description" in inline(doc, response), f"{method} {path} {status}: description")
            ids.append(op.get("operationId"))
            params = [inline(doc, p) for p in op.get("parameters", [])]
            in_path = {p["name"] for p in params if p["in"] == "path"}
            check(in_path == templated, f"{method} {path}: path parameters {in_path} != {templated}")
            check(all(p.get("required") for p in params if p["in"] == "path"),
                  f"{method} {path}: path parameters are required")
    check(None not in ids and len(ids) == len(set(ids)), "operation ids are present and unique")


def documented_routes(doc):
    return {(method.upper(), path) for path, item in doc["paths"].items() for method in item}


def registered_routes():
    """(method, path template) of every route the service's sources register
    under /v1/ and at /openapi.json; a regex group stands for a path parameter."""
    found = set()
    pattern = re.compile(r'route\(\s*"([A-Z]+)",\s*(?:R"\((.*?)\)"|"((?:[^"\\]|\\.)*)")', re.S)
    for source in glob.glob(os.path.join(SOURCES, "**", "*.cpp"), recursive=True):
        with open(source) as f:
            for method, raw, plain in pattern.findall(f.read()):
                path = raw or plain
                if not (path.startswith("/v1/") or path.startswith("/openapi")):
                    continue
                path = path.replace("\\\\.", ".").replace("\\.", ".")
                path = re.sub(r"/rooms/\(\[\^/\]\+\)", "/rooms/{room_number}", path)
                path = re.sub(r"\(\[\^/\]\+\)", "{reader}", path)
                path = re.sub(r"\(\[0-9\]\+\)", "{job}", path)
                found.add((method, path))
    check(found, f"no routes found in {SOURCES}")
    return found


# ---- The service ----------------------------------------------------------------

class Api:
    def __init__(self, base, token, doc):
        self.base = base
        self.token = token
        self.doc = doc
        self.seen = set()  # (method, template, status)

    def call(self, method, path, template, body=None, token=True, expect=None, headers=None):
        """Sends a request; checks the status when expect is given and the body
        against the document's schema for the status. Returns (status, body)."""
        request = urllib.request.Request(self.base + path, method=method)
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        if body is not None:
            request.data = body if isinstance(body, bytes) else json.dumps(body).encode()
            request.add_header("Content-Type", "application/json")
        if token:
            request.add_header("Authorization", f"Bearer {self.token}")
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                status, headers, raw = answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as answer:
            status, headers, raw = answer.code, answer.headers, answer.read()
        what = f"{method} {path}"
        kind = headers.get("Content-Type", "")
        if status < 300 and template is not None and kind.split(";")[0] != "application/json":
            # A document that is not JSON (an export): its declared type.
            operation = self.doc["paths"][template][method.lower()]
            types = operation["responses"][str(status)]["content"]
            check(kind.split(";")[0] in types, f"{what}: content type {kind}")
            self.seen.add((method, template, status))
            return status, raw.decode()
        check(kind.startswith("application/json"), f"{what}: content type {kind}")
        data = json.loads(raw)
        if expect is not None:
            check(status == expect, f"{what}: status {status}, not {expect}: {data}")
        if template is not None:
            operation = self.doc["paths"][template][method.lower()]
            check(str(status) in operation["responses"],
                  f"{what}: status {status} is not documented: {data}")
            response = inline(self.doc, operation["responses"][str(status)])
            schema = response["content"]["application/json"]["schema"]
            try:
                jsonschema.validate(data, schema, cls=jsonschema.Draft202012Validator)
            except jsonschema.ValidationError as error:
                raise AssertionError(f"{what} ({status}): {error.message}\n{json.dumps(data)}")
            self.seen.add((method, template, status))
        return status, data

    def no_route(self, method, path):
        status, data = self.call(method, path, None, body={} if method != "GET" else None)
        # 405: the path has routes, none for this method.
        return (status == 404 and data.get("error", "").startswith("there is no route")) or \
            status == 405


def exercise(bin_dir, work, processes, doc):
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env["MWIC_CARD"] = os.path.join(work, "contact.card.json")
    env["ZARVEL_COM3"] = os.path.join(work, "no-such-port")

    tag = os.path.join(work, "tag.json")
    run(["rfreader-sim", "--new-tag", "em4150", "--serial", "1A2B3C4D", "--tag", tag], env)
    other = os.path.join(work, "other-site.json")
    run(["rfreader-sim", "--new-tag", "em4150", "--serial", "55667788", "--password", "01020304",
         "--tag", other], env)
    control = os.path.join(work, "rfsim.sock")
    sim = processes.start(["rfreader-sim", "--tag", tag, "--control", control], env,
                          os.path.join(work, "rfsim.log"))
    env["ZARVEL_COM1"] = first_line(sim.stdout, r"^(/\S+)", 10, "rfreader-sim's terminal").group(1)
    run(["keycard", "init-tag", "--card", "em4150", "--port", "COM1"], env)
    run(["mwic-card", "new-sle4442", "--serial", "11223344", env["MWIC_CARD"]], env)

    def field(command):
        run(["rfreader-sim", "--control", control, "--send", command], env)

    port = socket.socket()
    port.bind(("127.0.0.1", 0))
    number = port.getsockname()[1]
    port.close()
    config = os.path.join(work, "keycardd.toml")
    with open(config, "w") as f:
        f.write(f"""listen = "127.0.0.1:{number}"
token_file = "token"
journal = "journal.sqlite"
card_wait_ms = {CARD_WAIT_MS}
desk_offline_ms = 2000

[[reader]]
name = "desk-rf"
kind = "rf"
port = "COM1"

[[reader]]
name = "desk-contact"
kind = "contact"

[[reader]]
name = "desk-gone"
kind = "rf"
port = "COM3"

[[desk]]
name = "desk-1"
token_file = "desks/desk-1.token"
""")
    service = processes.start(["keycardd", "--config", config], env,
                              os.path.join(work, "keycardd.log"), cwd=work)
    login = first_line(service.stdout, r"(https?://\S+/#token=(\S+))", 20, "keycardd's login address")
    api = Api(login.group(1).split("/#", 1)[0], urllib.parse.unquote(login.group(2)), doc)

    # The document, without a token.
    _, served = api.call("GET", "/openapi.json", "/openapi.json", token=False, expect=200)
    check(served == doc, "GET /openapi.json serves the document")

    # Routes: the sources' list, the document's and what the service answers.
    registered = registered_routes()
    documented = documented_routes(doc)
    check(registered == documented,
          f"undocumented routes {sorted(registered - documented)}, "
          f"documented but not registered {sorted(documented - registered)}")
    for template in doc["paths"]:
        path = (template.replace("{reader}", "desk-rf").replace("{room_number}", "1205")
                .replace("{job}", "1"))
        for method in METHODS:
            answered = not api.no_route(method, path)
            check(answered == ((method, template) in documented),
                  f"{method} {path} is {'answered' if answered else 'not answered'}")
    for path in ["/v1", "/v1/", "/v1/keys/1", "/v1/readers/desk-rf", "/v1/readers/desk-rf/keys",
                 "/v1/journal/1", "/v1/health/now", "/openapi.yaml"]:
        check(api.no_route("GET", path), f"GET {path} is answered but not documented")

    guest = {"room": 12, "floor": 5, "valid_from": "2026-12-12T14:00", "valid_to": "2030-12-14T12:00"}
    keys, read = "/v1/keys", "/v1/readers/{reader}/key"
    cancel, journal = "/v1/readers/{reader}/cancel", "/v1/journal"

    api.call("GET", "/v1/health", "/v1/health", token=False, expect=200)
    api.call("GET", "/v1/readers", "/v1/readers", expect=200)
    api.call("GET", "/v1/readers?x=1", "/v1/readers", expect=400)
    api.call("GET", "/v1/readers", "/v1/readers", token=False, expect=401)

    api.call("POST", keys, keys, {"reader": "desk-rf", "card": "em4150", "key": guest}, expect=201)
    api.call("POST", keys, keys, {"reader": "desk-rf", "card": "em4150",
                                  "key": {"room_number": "1205", "valid_to": "2030-12-14T12:00"}},
             expect=201)
    api.call("POST", keys, keys, b"{not json", expect=400)
    api.call("POST", keys, keys, {"reader": "desk-rf", "card": "em4150", "key": guest}, token=False,
             expect=401)
    api.call("POST", keys, keys, {"reader": "desk-9", "card": "em4150", "key": guest}, expect=404)
    api.call("POST", keys, keys, {"reader": "desk-rf", "card": "em4150",
                                  "key": {**guest, "room": 300, "floor": 256}}, expect=422)
    api.call("POST", keys, keys, {"reader": "desk-rf", "card": "sle4442", "key": guest}, expect=422)
    api.call("POST", keys, keys, {"reader": "desk-gone", "card": "em4150", "key": guest}, expect=503)

    api.call("GET", "/v1/readers/desk-rf/key?card=em4150", read, expect=200)
    api.call("GET", "/v1/readers/desk-rf/key", read, expect=400)
    api.call("GET", "/v1/readers/desk-rf/key?card=em4150", read, token=False, expect=401)
    api.call("GET", "/v1/readers/desk-9/key?card=em4150", read, expect=404)
    api.call("GET", "/v1/readers/desk-rf/key?card=sle4442", read, expect=422)
    api.call("GET", "/v1/readers/desk-gone/key?card=em4150", read, expect=503)

    field(f"load {other}")  # a tag of another site: its password is refused
    api.call("POST", keys, keys, {"reader": "desk-rf", "card": "em4150", "key": guest}, expect=409)
    # The same tag holds no key of this site: its checksum is wrong.
    api.call("GET", "/v1/readers/desk-rf/key?card=em4150", read, expect=422)
    field("remove")
    api.call("POST", keys, keys, {"reader": "desk-rf", "card": "em4150", "key": guest}, expect=504)
    api.call("GET", "/v1/readers/desk-rf/key?card=em4150", read, expect=504)

    api.call("POST", "/v1/readers/desk-rf/cancel", cancel, expect=200)
    api.call("POST", "/v1/readers/desk-9/cancel", cancel, expect=404)
    api.call("POST", "/v1/readers/desk-rf/cancel", cancel, token=False, expect=401)

    api.call("GET", "/v1/journal", journal, expect=200)
    api.call("GET", "/v1/journal?limit=2&before=1000", journal, expect=200)
    api.call("GET", "/v1/journal?limit=x", journal, expect=400)
    api.call("GET", "/v1/journal?limit=0", journal, expect=422)
    api.call("GET", "/v1/journal", journal, token=False, expect=401)
    api.call("GET", "/v1/journal?room_number=1205", journal, expect=200)

    rooms = "/v1/rooms/{room_number}"
    api.call("GET", "/v1/rooms/1205", rooms, expect=200)
    api.call("GET", "/v1/rooms/1205", rooms, token=False, expect=401)
    api.call("GET", "/v1/rooms/12A", rooms, expect=422)

    # Operators: the page's sign-in, who calls, and the auditors' export.
    done = subprocess.run(["keycardd", "--config", config, "operator", "add", "ollie", "--role",
                           "auditor", "--password-stdin"], input="ollies password\n", env=env,
                          capture_output=True, text=True, timeout=60)
    check(done.returncode == 0, f"operator add: {done.stdout}{done.stderr}")
    session, export = "/v1/session", "/v1/journal/export"
    api.call("POST", session, session, body={"operator": "ollie", "password": "ollies password"},
             token=False, expect=200)
    api.call("POST", session, session, body={"operator": "ollie", "password": "not it"},
             token=False, expect=401)
    api.call("POST", session, session, body={"operator": "ollie"}, token=False, expect=400)
    api.call("GET", session, session, expect=200)
    api.call("GET", session, session, token=False, expect=401)
    api.call("DELETE", session, session, token=False, expect=200)
    api.call("GET", export + "?format=jsonl", export, expect=200)
    api.call("GET", export + "?format=csv&from=2000-01-01", export, expect=200)
    api.call("GET", export + "?format=xml", export, expect=400)
    api.call("GET", export + "?format=jsonl", export, token=False, expect=401)
    # The desk routes, with the desk's own token (the client's opens none of them).
    desk = Api(api.base, open(os.path.join(work, "desks", "desk-1.token")).read().strip(), doc)
    desk.seen = api.seen
    connect, jobs, result = "/v1/desk/connect", "/v1/desk/jobs", "/v1/desk/jobs/{job}/result"
    readers = {"desk": "desk-1", "readers": [{"name": "rf", "kind": "rf"}]}
    api.call("POST", connect, connect, readers, expect=401)
    desk.call("POST", connect, connect, readers, token=False, expect=401)
    desk.call("POST", connect, connect, b"{not json", expect=400)
    _, connected = desk.call("POST", connect, connect, readers, expect=200)
    desk.call("POST", connect, connect, readers, expect=409)
    session = {"X-Desk-Session": connected["session"]}
    desk.call("GET", jobs, jobs, headers={"X-Desk-Session": "another"}, expect=409)
    desk.call("GET", jobs, jobs, headers=session, expect=200)  # the hold ends: no job
    caller = threading.Thread(target=lambda: api.call(
        "POST", keys, keys, {"reader": "desk-1:rf", "card": "em4150", "key": guest}, expect=201))
    caller.start()
    _, polled = desk.call("GET", jobs, jobs, headers=session, expect=200)
    while polled["job"] is None:
        _, polled = desk.call("GET", jobs, jobs, headers=session, expect=200)
    done = {"status": "ok", "result": 0, "meaning": "written", "record": "00" * 24,
            "card_uid": "1A2B3C4D", "verified": True}
    desk.call("POST", f"/v1/desk/jobs/{polled['job']['id']}/result", result, done, headers=session,
              expect=200)
    caller.join()
    desk.call("POST", "/v1/desk/jobs/999999/result", result, done, headers=session, expect=404)
    desk.call("POST", "/v1/desk/jobs/1/result", result, {"status": "fine"}, headers=session,
              expect=400)
    gone = "/v1/desk/disconnect"
    desk.call("POST", gone, gone, {}, headers={"X-Desk-Session": "another"}, expect=409)
    desk.call("POST", gone, gone, {}, headers=session, expect=200)
    desk.call("POST", gone, gone, {}, headers=session, expect=409)

    # Every documented operation was seen succeeding and failing.
    for method, template in documented:
        statuses = {s for m, t, s in api.seen if (m, t) == (method, template)}
        check(any(s < 300 for s in statuses), f"{method} {template}: no success checked")
        # Signing out always succeeds: with no session there is none to end.
        if template not in ("/openapi.json", "/v1/health") and \
                (method, template) != ("DELETE", "/v1/session"):
            check(any(s >= 400 for s in statuses), f"{method} {template}: no error checked")


class Processes:
    """The programs this test started; stop() ends each of them."""

    def __init__(self):
        self.running = []

    def start(self, args, env, log, cwd=None):
        proc = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                stderr=open(log, "w"), text=True, preexec_fn=die_with_parent)
        self.running.append(proc)
        return proc

    def stop(self):
        for proc in reversed(self.running):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.running.clear()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True,
                        help="folder of keycardd, keycard, rfreader-sim and mwic-card")
    parser.add_argument("--document", required=True, help="the OpenAPI document (openapi.json)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    with open(args.document) as f:
        doc = json.load(f)
    check_document(doc)
    work = tempfile.mkdtemp(prefix="keycardd-openapi-")
    processes = Processes()
    try:
        exercise(os.path.abspath(args.bin), work, processes, doc)
    except AssertionError as failure:
        print(f"openapi_test: {failure}", file=sys.stderr)
        print(f"work folder (logs): {work}", file=sys.stderr)
        processes.stop()
        return 1
    finally:
        processes.stop()
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print("openapi_test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

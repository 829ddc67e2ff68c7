"""Fixtures: the RF reader simulator on a pseudo-terminal, SLE4442 card images
and keycardd, from the programs in KEYCARDKIT_BIN; the native libraries from
KEYCARDKIT_LIBDIR. Every process started here is stopped at the end."""

import datetime
import os
import queue
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.environ.get("KEYCARDKIT_GOLDEN",
                        os.path.join(HERE, "..", "..", "..", "keycardkit", "tests",
                                     "golden_keys.txt"))


def tool(name):
    folder = os.environ.get("KEYCARDKIT_BIN")
    if not folder:
        pytest.skip("KEYCARDKIT_BIN names no folder of rfreader-sim, mwic-card and keycardd")
    path = os.path.join(folder, name)
    if not os.access(path, os.X_OK):
        pytest.skip(f"no {name} in {folder}")
    return path


def run(args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)
    assert done.returncode == 0, f"{' '.join(args)}: {done.stdout}{done.stderr}"
    return done.stdout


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
        assert left > 0, f"{what}: nothing after {timeout} s"
        try:
            line = lines.get(timeout=left)
        except queue.Empty:
            continue
        assert line is not None, f"{what}: the program ended first"
        found = re.search(pattern, line)
        if found:
            return found


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def load_golden():
    """The golden table: (CRC-8 seed, rows); a row is (name, field dict, 24 bytes)."""
    seed, rows = None, []
    names = ["card_type", "hotel", "area", "floor", "room", "card_serial", "floor_count",
             "valid_from", "valid_to", "time_from", "time_to"]
    with open(GOLDEN) as f:
        for line in f:
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            if parts[0] == "crc8_seed":
                seed = parts[1]
                continue
            name, values, record = parts[0], parts[1:12], bytes.fromhex(parts[12])
            fields = dict(zip(names, values))
            for k in ("card_type", "area", "floor", "room", "card_serial", "floor_count"):
                fields[k] = int(fields[k])
            for k in ("valid_from", "valid_to"):
                fields[k] = datetime.datetime.strptime(fields[k], "%Y-%m-%dT%H:%M")
            for k in ("time_from", "time_to"):
                fields[k] = datetime.datetime.strptime(fields[k], "%H:%M").time()
            rows.append((name, fields, record))
    assert seed and rows, f"no seed or no rows in {GOLDEN}"
    return seed, rows


@pytest.fixture(scope="session")
def golden():
    return load_golden()


@pytest.fixture(autouse=True)
def site_seeds(monkeypatch, golden):
    """Every test runs under the golden table's seed."""
    monkeypatch.setenv("BRISAL_CRC8_SEED", golden[0])
    monkeypatch.setenv("BRISAL_CRC16_SEED", "0xC0DE")


class RfSim:
    """An rfreader-sim on a pseudo-terminal, as ZARVEL_COM1."""

    def __init__(self, work, monkeypatch):
        self.sim = tool("rfreader-sim")
        self.work = work
        self.control = str(work / "rfsim.sock")
        self.log = open(work / "rfsim.log", "w")
        self.proc = subprocess.Popen([self.sim, "--control", self.control],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.pty = first_line(self.proc.stdout, r"^(/\S+)", 10, "rfreader-sim's terminal").group(1)
        monkeypatch.setenv("ZARVEL_COM1", self.pty)

    def present(self, kind="em4150", serial="1A2B3C4D", password=None):
        """Puts a fresh tag into the field (a password sets another site's)."""
        tag = str(self.work / f"{kind}-{serial}.json")
        args = [self.sim, "--new-tag", kind, "--serial", serial, "--tag", tag, "--force"]
        if password:
            args += ["--password", password]
        run(args)
        self.send(f"load {tag}")

    def remove(self):
        self.send("remove")

    def send(self, line):
        run([self.sim, "--control", self.control, "--send", line])

    def close(self):
        stop(self.proc)
        self.log.close()


@pytest.fixture
def rf_sim(tmp_path, monkeypatch):
    sim = RfSim(tmp_path, monkeypatch)
    yield sim
    sim.close()


@pytest.fixture
def sle_card(tmp_path, monkeypatch):
    """A blank SLE4442 card image (serial 11223344) in the contact reader."""
    image = str(tmp_path / "sle4442.json")
    run([tool("mwic-card"), "new-sle4442", "--serial", "11223344", image])
    monkeypatch.setenv("MWIC_CARD", image)
    return image


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Keycardd:
    """keycardd on the loopback with an RF reader "desk-rf" (COM1, the
    simulator) and a contact reader "desk-contact" (the card image)."""

    def __init__(self, work, sim, card_wait_ms=1500):
        self.sim = sim
        port = free_port()
        config = work / "keycardd.toml"
        config.write_text(f"""listen = "127.0.0.1:{port}"
token_file = "token"
journal = "journal.sqlite"
card_wait_ms = {card_wait_ms}

[[reader]]
name = "desk-rf"
kind = "rf"
port = "COM1"

[[reader]]
name = "desk-contact"
kind = "contact"
""")
        self.log = open(work / "keycardd.log", "w")
        self.proc = subprocess.Popen([tool("keycardd"), "--config", str(config)], cwd=work,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        login = first_line(self.proc.stdout, r"(https?://\S+/#token=(\S+))", 20,
                           "keycardd's login address")
        self.url = login.group(1).split("/#", 1)[0]
        self.token = urllib.parse.unquote(login.group(2))

    def close(self):
        stop(self.proc)
        self.log.close()


@pytest.fixture
def keycardd(tmp_path, rf_sim, sle_card):
    """keycardd on an issued EM4150 tag and an issued SLE4442 card."""
    import keycardkit as kk

    rf_sim.present()
    with kk.RfReader("COM1") as reader:
        kk.issue_card(reader, kk.Card.EM4150)
    with kk.ContactReader() as reader:
        kk.issue_card(reader, kk.Card.SLE4442)
    service = Keycardd(tmp_path, rf_sim)
    yield service
    service.close()

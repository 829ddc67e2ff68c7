#!/usr/bin/python3
"""The front-desk page in a real browser.

Starts an RF reader simulator with a virtual EM4150 tag, a contact card image
and keycardd on them, then drives headless Chromium through the page the way a
clerk does: open the login address, type room 1205 and encode with the
keyboard, read the card back as room 1205, find an unknown room number, an
expired validity and a room byte out of range refused in plain words, find the
key in the journal, encode with no card, cancel a wait, tell the page which
desk it stands at, sign in by hand. It checks the layout at 800, 1024 and 1280
pixels wide, and the headers and the origin guard over plain HTTP. Every
process it starts is stopped at the end, also on failure.

    frontdesk_page_test.py --bin build/default/bin [--screenshots docs]
"""

import argparse
import ctypes
import datetime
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
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

CARD_WAIT_MS = 5000
WAIT_S = 20  # bound of every wait for the page
LISTED_ORIGIN = "http://127.0.0.1:9"
DESK = "Front desk 1"
# How the page shows a date and time in the browser's language (en-US).
SHOWN = "%m/%d/%Y, %I:%M %p"


def die_with_parent():
    """Runs in each child before exec: it gets SIGTERM when this test dies."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Processes:
    """The programs this test started; stop() ends each of them."""

    def __init__(self):
        self.running = []

    def start(self, name, args, **kw):
        proc = subprocess.Popen(args, preexec_fn=die_with_parent, **kw)
        self.running.append((name, proc))
        return proc

    def stop(self):
        for name, proc in reversed(self.running):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    print(f"{name} ignored SIGTERM; killing it", file=sys.stderr)
                    proc.kill()
                    proc.wait()
        self.running.clear()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_line(stream, pattern, timeout, what):
    """The first line of `stream` matching `pattern`, read on a thread so the wait is bounded."""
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
    return done.stdout


class Api:
    """keycardd over plain HTTP, as a program (no browser) calls it."""

    def __init__(self, base, token):
        self.base = base
        self.token = token

    def call(self, method, path, body=None, headers=None, token=True):
        request = urllib.request.Request(self.base + path, method=method)
        if token:
            request.add_header("Authorization", f"Bearer {self.token}")
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, data, timeout=30) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def json(self, method, path, body=None):
        status, _, raw = self.call(method, path, body)
        return status, json.loads(raw) if raw else {}

    def journal(self):
        status, data = self.json("GET", "/v1/journal?limit=20")
        assert status == 200, (status, data)
        return data["entries"]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


class Page:
    """The page in one browser tab."""

    def __init__(self, driver):
        self.driver = driver

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT_S, poll_frequency=0.1).until(
                lambda d: condition())
        except Exception as error:
            raise AssertionError(f"the page did not show {what}: result is "
                                 f"{self.el('result').text!r}") from error

    def value(self, element_id):
        return self.el(element_id).get_attribute("value")

    def result(self):
        return self.el("result").text

    def result_tone(self):
        return self.el("result").get_attribute("class")

    def type_into(self, element_id, text):
        field = self.el(element_id)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        field.send_keys(text)
        return field

    def set_value(self, element_id, value):
        self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
            "e.dispatchEvent(new Event('input', {bubbles: true}));", element_id, value)

    def reader_state(self, name):
        badges = self.driver.find_elements(By.CSS_SELECTOR, f".state[data-reader='{name}']")
        return badges[0].text if badges else None

    def idle(self):
        return self.el("waiting").get_attribute("hidden") is not None

    def viewport(self, width, height):
        """Makes the page's viewport exactly width x height pixels."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def chosen_reader(self):
        return self.driver.execute_script(
            "const r = document.querySelector('input[name=reader]:checked'); "
            "return r ? r.value : null;")

    def row_text(self, entry_id):
        # Found and read in one script: the journal redraws its rows when it
        # refreshes, which would leave an element found earlier stale.
        css = f"#journal tr[data-id='{entry_id}']"
        seen = {}

        def shown():
            seen["text"] = self.driver.execute_script(
                "const r = document.querySelector(arguments[0]); "
                "return r ? r.innerText : null;", css)
            return seen["text"] is not None
        self.wait(shown, f"journal row {entry_id}")
        return seen["text"]

    def module(self, name, body, *args):
        """Runs `body` (script text that sees the page's module `name` as `m`
        and the arguments as `args`, and returns a value) and answers
        {"value": ...} or {"error": ...}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const args = [...arguments].slice(0, -1);"
            f"import('/{name}').then((m) => {{ {body} }})"
            ".then((value) => done({value}), (e) => done({error: String(e)}));", *args)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,1400", "--no-first-run", "--lang=en-US",
                "--disable-extensions", "--disable-background-networking",
                f"--user-data-dir={profile}"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"intl.accept_languages": "en-US"})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    service = Service(driver_path, popen_kw={"preexec_fn": die_with_parent})
    return webdriver.Chrome(service=service, options=options)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True,
                        help="folder of keycardd, keycard, rfreader-sim and mwic-card")
    parser.add_argument("--screenshots", help="save the page at 800 and 1280 pixels wide in "
                        "this folder (frontdesk-page-800.png, frontdesk-page-1280.png)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)

    # SIGTERM (a test runner's time-out) unwinds through the finally blocks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("frontdesk_page_test: terminated"))

    work = tempfile.mkdtemp(prefix="frontdesk-page-")
    processes = Processes()
    browsers = []
    keep = args.keep
    try:
        exercise(bin_dir, work, processes, browsers, args.screenshots)
    except BaseException:
        # The page as it stood, and the logs, for whoever reads the failure.
        keep = True
        for driver in browsers:
            try:
                driver.save_screenshot(os.path.join(work, "failure.png"))
            except Exception:
                pass
        raise
    finally:
        for driver in browsers:
            try:
                driver.quit()
            except Exception as error:  # the browser may be gone already
                print(f"closing the browser: {error}", file=sys.stderr)
        processes.stop()
        if keep:
            print(f"work folder (logs, failure.png): {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("frontdesk_page_test: all checks passed")


def exercise(bin_dir, work, processes, browsers, screenshots):
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env["MWIC_CARD"] = os.path.join(work, "contact.card.json")

    # The readers: a simulated RF reader with an EM4150 tag on COM1, issued
    # for this installation, and a card image in the contact reader.
    tag = os.path.join(work, "tag.json")
    run(["rfreader-sim", "--new-tag", "em4150", "--serial", "1A2B3C4D", "--tag", tag], env)
    control = os.path.join(work, "rfsim.sock")
    sim_log = open(os.path.join(work, "rfsim.log"), "w")
    sim = processes.start("rfreader-sim", ["rfreader-sim", "--tag", tag, "--control", control],
                          env=env, stdout=subprocess.PIPE, stderr=sim_log, text=True)
    pty = first_line(sim.stdout, r"^(/\S+)", 10, "rfreader-sim's terminal").group(1)
    env["ZARVEL_COM1"] = pty
    run(["keycard", "init-tag", "--card", "em4150", "--port", "COM1"], env)
    # The contact reader only has to be there: its card is never written.
    run(["mwic-card", "new-sle4442", "--serial", "11223344", env["MWIC_CARD"]], env)

    def field(command):
        run(["rfreader-sim", "--control", control, "--send", command], env)

    port = free_port()
    config = os.path.join(work, "keycardd.toml")
    with open(config, "w") as f:
        f.write(f"""listen = "127.0.0.1:{port}"
token_file = "token"
journal = "journal.sqlite"
card_wait_ms = {CARD_WAIT_MS}
allowed_origins = ["{LISTED_ORIGIN}"]

[[reader]]
name = "desk-rf"
kind = "rf"
port = "COM1"

[[reader]]
name = "desk-contact"
kind = "contact"
""")
    service_log_path = os.path.join(work, "keycardd.log")
    service_log = open(service_log_path, "w")
    service = processes.start("keycardd", ["keycardd", "--config", config], env=env,
                              stdout=subprocess.PIPE, stderr=service_log, text=True)
    login = first_line(service.stdout, r"(https?://\S+/#token=(\S+))", 20,
                       "keycardd's login address")
    login_address, token = login.group(1), urllib.request.unquote(login.group(2))
    with open(os.path.join(work, "token")) as f:
        check(f.read().strip() == token, "the login address carries the token of the token file")
    base = login_address.split("/#", 1)[0]
    api = Api(base, token)

    check_headers(api, base)

    driver = browser(os.path.join(work, "profile"))
    browsers.append(driver)
    page = Page(driver)

    # Signed in by the login address; the token leaves the address bar.
    driver.get(login_address)
    page.wait(lambda: page.el("desk").is_displayed(), "the desk after the login address")
    check("token" not in driver.current_url, f"the token stays in the address {driver.current_url}")
    check(driver.execute_script("return sessionStorage.getItem('keycardd.token')") == token,
          "the token is kept in the tab's session storage")
    check(driver.execute_script("return localStorage.length") == 0,
          "nothing in local storage before a desk is set")

    # The readers and their states; the form's initial values; the validity
    # from now to tomorrow noon.
    page.wait(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#reader-list .state")) == 2,
              "both readers")
    states = {e.get_attribute("data-reader"): e.text
              for e in driver.find_elements(By.CSS_SELECTOR, "#reader-list .state")}
    check(set(states) == {"desk-rf", "desk-contact"} and all(states.values()),
          f"reader states shown: {states}")
    for name, initial in {"room_number": "", "card_type": "1", "hotel": "333033", "area": "1",
                          "floor": "1", "room": "1", "card_serial": "1", "floor_count": "0",
                          "time_from": "00:00", "time_to": "23:59"}.items():
        check(page.value(name) == initial, f"{name} starts as {page.value(name)!r}, not {initial}")
    now = datetime.datetime.now()
    valid_from = datetime.datetime.strptime(page.value("valid_from"), "%Y-%m-%dT%H:%M")
    check(abs((valid_from - now).total_seconds()) < 120, f"valid_from {valid_from} is not now")
    tomorrow_noon = (now + datetime.timedelta(days=1)).replace(hour=12, minute=0, second=0,
                                                               microsecond=0)
    check(page.value("valid_to") == tomorrow_noon.strftime("%Y-%m-%dT%H:%M"),
          f"valid_to starts as {page.value('valid_to')}, not tomorrow noon")
    driver.find_element(By.CSS_SELECTOR, "input[name=reader][value=desk-rf]").click()
    check(page.value("card") == "em4150", "the RF reader offers the EM4150 first")

    # Encode with the keyboard only: type the hotel's room number, Enter. The
    # rule of the room map (no rooms file) places 1205 on floor 12, room 5.
    journal_before = {e["id"] for e in api.journal()}
    page.type_into("room_number", "1205")
    page.wait(lambda: "floor 12" in page.el("place-summary").text, "the place of room 1205")
    check(page.value("floor") == "12" and page.value("room") == "5" and page.value("area") == "1",
          "area, floor and room follow the room number")
    page.el("room_number").send_keys(Keys.ENTER)
    page.wait(lambda: "success" in page.result_tone(), "the encode's success")
    check("verified" in page.result() and "room 1205" in page.result(),
          f"the result says room 1205, verified: {page.result()!r}")
    written = {"room_number": "1205", "area": "1", "floor": "12", "room": "5",
               "valid_from": page.value("valid_from"), "valid_to": page.value("valid_to")}
    entries = api.journal()
    new = [e for e in entries if e["id"] not in journal_before]
    check(len(new) == 1, f"one new journal entry, not {new}")
    entry = new[0]
    check(entry["room"] == 5 and entry["room_number"] == "1205" and entry["result"] == 0
          and entry["verified"] is True, f"the journal entry of the encode: {entry}")

    # The new entry in the journal list, by the hotel's room number.
    row_css = f"#journal tr[data-id='{entry['id']}']"
    page.wait(lambda: driver.find_elements(By.CSS_SELECTOR, row_css), "the new journal row")
    row = driver.find_element(By.CSS_SELECTOR, row_css).text
    check("\n1205\n" in row and "verified" in row and "desk-rf" in row,
          f"the journal row of the encode: {row!r}")
    rows = driver.find_elements(By.CSS_SELECTOR, "#journal tr[data-id]")
    check(rows[0].get_attribute("data-id") == str(entry["id"]), "the newest entry comes first")
    page.wait(lambda: page.reader_state("desk-rf") == "idle", "desk-rf idle after the encode")

    # Read the card back into a changed form: the same room number and dates.
    page.type_into("room_number", "99")
    page.wait(lambda: "floor 0" in page.el("place-summary").text, "the place of room 99")
    page.set_value("valid_to", "2030-01-01T00:00")
    page.el("read").click()
    page.wait(lambda: "success" in page.result_tone() and "Room" in page.result(),
              "the key read back")
    shown = page.result()
    for value in (written["valid_from"], written["valid_to"]):
        as_field = datetime.datetime.strptime(value, "%Y-%m-%dT%H:%M").strftime(SHOWN)
        check(as_field in shown, f"the read shows {value} as {as_field}: {shown!r}")
    check("Room 1205" in shown, f"the read shows room 1205: {shown!r}")
    for name, value in written.items():
        check(page.value(name) == value, f"read back {name} = {page.value(name)!r}, not {value}")

    # A room number the map cannot place: refused beside the number.
    journal_before = api.journal()
    page.type_into("room_number", "1200").send_keys(Keys.ENTER)
    page.wait(lambda: page.el("error-room_number").text.strip() != "" and page.idle(),
              "the unknown room number's field error")
    check(page.el("error-room_number").text ==
          "Room 1200 is not a room of this hotel: check the number.",
          f"the unknown room in plain words: {page.el('error-room_number').text!r}")
    check(api.journal() == journal_before, "no journal entry for an unknown room")

    # An expired validity: refused beside Valid to in plain words, no card touched.
    page.type_into("room_number", "1205")
    yesterday = datetime.datetime.now() - datetime.timedelta(days=1)
    page.set_value("valid_from",
                   (yesterday - datetime.timedelta(days=2)).strftime("%Y-%m-%dT12:00"))
    page.set_value("valid_to", yesterday.strftime("%Y-%m-%dT12:00"))
    page.el("encode").click()
    page.wait(lambda: page.el("error-valid_to").text.strip() != "" and page.idle(),
              "the expired validity's field error")
    shown_to = yesterday.replace(hour=12, minute=0).strftime(SHOWN)
    check(page.el("error-valid_to").text ==
          f"Valid to ({shown_to}) has passed: this key would open no door. Choose a later end.",
          f"the expired validity in plain words: {page.el('error-valid_to').text!r}")
    check("has passed" in (page.el("error-valid_to").get_attribute("title") or ""),
          "the service's sentence on hover")
    check(api.journal() == journal_before, "no journal entry for an expired key")
    page.set_value("valid_from", written["valid_from"])
    page.set_value("valid_to", written["valid_to"])

    # Room byte 300, set by hand under Details: a plain sentence beside it,
    # the service's own on hover, and no card access.
    # With the field empty, any card access would wait and end in "no card";
    # the field error must come at once and leave no journal entry.
    field("remove")
    page.el("place").find_element(By.TAG_NAME, "summary").click()
    page.type_into("room", "300").send_keys(Keys.ENTER)
    started = time.monotonic()
    page.wait(lambda: page.el("error-room").text.strip() != "" and page.idle(),
              "the room's field error")
    elapsed = time.monotonic() - started
    status, answer = api.json("POST", "/v1/keys", {
        "reader": "desk-rf", "card": "em4150",
        "key": {"room": 300, "valid_from": written["valid_from"], "valid_to": written["valid_to"]}})
    check(status == 422, f"room 300 is a 422: {status} {answer}")
    sentences = [answer["error"]] + [f.get("error", "") for f in answer.get("fields", [])]
    check(page.el("error-room").text == "Room byte must be 0 to 255, not 300.",
          f"the room's error in plain words: {page.el('error-room').text!r}")
    check(page.el("error-room").get_attribute("title") in sentences,
          f"the service's sentence on hover: {page.el('error-room').get_attribute('title')!r}")
    check(page.el("room").get_attribute("aria-invalid") == "true", "the room is marked")
    check("error" in page.result_tone() and page.result() == "Not encoded: check Room byte.",
          f"the result names the field: {page.result()!r}")
    check(elapsed < CARD_WAIT_MS / 1000, f"the field error took {elapsed:.1f} s: a card wait?")
    check(api.journal() == journal_before, "no journal entry for a refused key")
    # An emptied room byte is refused too; it never falls back to a default room.
    page.type_into("room", "").send_keys(Keys.ENTER)
    page.wait(lambda: page.el("error-room").text.strip() != "" and page.idle()
              and "error" in page.result_tone(), "the empty room's field error")
    check(page.el("error-room").text == "Room byte is empty: enter 0 to 255.",
          f"the empty room's error: {page.el('error-room').text!r}")
    check(api.journal() == journal_before, "no journal entry for an empty room")
    page.type_into("room", "5")
    check(page.el("error-room").text == "", "the room's error goes once it is edited")
    page.el("place").find_element(By.TAG_NAME, "summary").click()

    check_plain_words(page)

    # No card on the reader: the clerk is told what to do, in words.
    page.el("encode").click()
    page.wait(lambda: page.idle() and "error" in page.result_tone(), "the missing card")
    check(page.result().startswith("No card on the reader. Place the card and press Encode."),
          f"no card, in plain words: {page.result()!r}")
    field(f"load {tag}")

    # Waiting for a card, cancelled with Esc: the page is usable again.
    field("remove")
    page.el("read").click()
    page.wait(lambda: not page.idle(), "the wait for a card")
    check("Place the card on the reader…" in page.result(), f"the wait: {page.result()!r}")
    check(page.el("cancel").is_displayed(), "a cancel button while waiting")
    cancelled_at = time.monotonic()
    driver.switch_to.active_element.send_keys(Keys.ESCAPE)
    page.wait(lambda: page.idle() and "Cancelled" in page.result(), "the cancelled wait")
    check(page.el("encode").is_enabled(), "encode is usable after a cancel")
    # The service stops waiting too: the reader is free well before its card wait ends.
    page.wait(lambda: api.json("GET", "/v1/readers")[1]["readers"][0]["state"] == "idle",
              "desk-rf idle after the cancel")
    elapsed = time.monotonic() - cancelled_at
    check(elapsed < CARD_WAIT_MS / 1000 / 2,
          f"desk-rf stayed busy {elapsed:.1f} s after the cancel: the service kept waiting")
    field(f"load {tag}")
    # The journal has the wait as cancelled, not as an unknown outcome.
    cancelled = api.journal()[0]
    check(cancelled["operation"] == "read-key" and cancelled["outcome"] == "complete"
          and cancelled["result"] is None, f"the cancelled read in the journal: {cancelled}")
    page.wait(lambda: "cancelled" in page.row_text(cancelled["id"]),
              "the cancelled wait in the journal")
    check("unknown" not in page.row_text(cancelled["id"]),
          f"the cancelled row: {page.row_text(cancelled['id'])!r}")

    check_desk(page, api)
    # After a read: the result box at its tallest, a long result in the journal.
    check_layout(page)
    if screenshots:
        save_screenshots(page, screenshots)
    page.viewport(1280, 1400)

    # Without a token the page asks for it; a wrong one is refused.
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    driver.switch_to.new_window("tab")
    driver.get(base + "/")
    page.wait(lambda: page.el("login").is_displayed(), "the token prompt")
    check(not page.el("desk").is_displayed(), "no desk without a token")
    page.type_into("token", "0" * 64).send_keys(Keys.ENTER)
    page.wait(lambda: page.el("token-error").text.strip() != "", "the refused token")
    check(page.el("login").is_displayed(), "still asking after a wrong token")
    page.type_into("token", token).send_keys(Keys.ENTER)
    page.wait(lambda: page.el("desk").is_displayed(), "the desk after typing the token")
    check(page.chosen_reader() == "desk-contact", "the tab knows this desk's reader too")
    driver.find_element(By.CSS_SELECTOR, "input[name=reader][value=desk-rf]").click()
    page.el("read").click()
    page.wait(lambda: "Room 1205" in page.result(), "a read in the second tab")

    # A clerk signs in with a name and password, encodes a guest key, is
    # refused a card type a clerk may not encode beside the field, and signs out.
    done = subprocess.run(["keycardd", "--config", config, "operator", "add", "clara", "--role",
                           "clerk", "--password-stdin"], input="claras password\n", env=env,
                          capture_output=True, text=True, timeout=60)
    check(done.returncode == 0, f"operator add: {done.stdout}{done.stderr}")
    page.el("sign-out").click()
    page.wait(lambda: page.el("login").is_displayed(), "the sign-in panel after signing out")
    page.type_into("operator", "clara")
    page.type_into("password", "claras password").send_keys(Keys.ENTER)
    page.wait(lambda: page.el("desk").is_displayed(), "the desk after the clerk's sign-in")
    check(page.el("who").text == "clara (clerk)", f"who is signed in: {page.el('who').text!r}")
    check(driver.execute_script("return sessionStorage.getItem('keycardd.token')") is None,
          "no token kept for a signed-in operator")
    driver.find_element(By.CSS_SELECTOR, "input[name=reader][value=desk-rf]").click()
    page.type_into("room_number", "1205")
    page.wait(lambda: "floor 12" in page.el("place-summary").text, "the place of room 1205")
    page.el("encode").click()
    page.wait(lambda: "success" in page.result_tone(), "the clerk's encode")
    newest = api.journal()[0]
    check(newest["operator"] == "clara", f"the journal names the clerk: {newest}")
    journal_before = api.journal()
    page.type_into("card_type", "3").send_keys(Keys.ENTER)
    page.wait(lambda: page.el("error-card_type").text.strip() != "" and page.idle(),
              "the card type's refusal")
    check(page.el("error-card_type").text == "A clerk may not encode keys of card type 3.",
          f"the card type's refusal beside it: {page.el('error-card_type').text!r}")
    after = api.journal()
    check(after[0]["outcome"] == "refused" and after[0]["operator"] == "clara" and
          after[1:] == journal_before, f"only the refusal was journaled: {after[:2]}")
    page.el("sign-out").click()
    page.wait(lambda: page.el("login").is_displayed(), "the sign-in panel after the clerk")
    check(not page.el("desk").is_displayed() and not page.el("who").is_displayed(),
          "nobody shown signed in after signing out")

    # The page ran under its policy: no violation reported.
    for entry in driver.get_log("browser"):
        check("Content Security Policy" not in entry["message"],
              f"the page broke its policy: {entry['message']}")

    with open(service_log_path) as f:
        check(token not in f.read(), "the token appears in keycardd's log")


def check_plain_words(page):
    """The service's refusals in the clerk's words: a table of answers, run
    through the page's own module, as each would show beside its field."""
    labels = page.module("keyform.js", "return m.fieldLabels();")["value"]
    check(labels["valid_to"] == "Valid to" and labels["room_number"] == "Room"
          and labels["room"] == "Room byte", f"labels: {labels}")
    sent = {"room": 12, "floor": 1, "hotel": "33303Z", "valid_from": "2026-12-14T14:00",
            "valid_to": "2026-12-13T12:00", "time_from": "", "reader": "desk-rf",
            "card": "sle4442"}
    now = "2026-12-13T09:30"
    cases = [
        # (HTTP status, the answer's body, the field marked, its sentence, the result)
        (422, {"error": "key.valid_to: 2026-12-13T12:00 lies before valid_from "
                        "2026-12-14T14:00",
               "fields": [{"field": "key.valid_to", "error": "key.valid_to: 2026-12-13T12:00 "
                                                             "lies before valid_from"}]},
         "valid_to", "Valid to (12/13/2026, 12:00 PM) is before Valid from "
                     "(12/14/2026, 02:00 PM): choose a later end.",
         "Not encoded: check Valid to."),
        # A key already over when it is written.
        (422, {"error": "key.valid_to: 2026-12-01T12:00 has passed (it is now 2026-12-13T09:30)",
               "fields": [{"field": "key.valid_to", "error": "key.valid_to has passed"}]},
         "valid_to", "Valid to (12/01/2026, 12:00 PM) has passed: this key would open no "
                     "door. Choose a later end.",
         "Not encoded: check Valid to."),
        (422, {"error": "key.hotel must be six hexadecimal digits, not \"33303Z\"",
               "fields": [{"field": "key.hotel", "error": "key.hotel must be six ..."},
                          {"field": "key.floor", "error": "key.floor must lie in 0 to 255"}]},
         "hotel", 'Hotel code must be six characters, each 0-9 or A-F, not "33303Z".',
         "Not encoded: check the 2 marked fields."),
        # A value the form holds well, refused for a reason of the service's.
        (422, {"error": "key.room 12 is not a room of this hotel",
               "fields": [{"field": "key.room", "error": "key.room 12 is not a room"}]},
         "room", "Room byte 12 is refused: check it.", "Not encoded: check Room byte."),
        (422, {"error": "key.room_number and key.room both place the key",
               "fields": [{"field": "key.room_number", "error": "key.room_number and key.room "
                                                               "both place the key"}]},
         "room_number", "Give Room or set area, floor and room under Details, not both.",
         "Not encoded: check Room."),
        (400, {"error": "key.time_from must be a string, not null"},
         "time_from", "Daily from is empty: choose a time of day.",
         "Not encoded: check Daily from."),
        (422, {"error": "reader desk-rf is an RF reader and takes no sle4442 card"},
         "card", "Reader desk-rf does not take SLE4442 cards: choose another card or reader.",
         "Not encoded: check Card."),
        (504, {"error": "no card was presented on reader desk-rf within 15000 ms", "result": 1,
               "meaning": "no card presented within 15000 ms (reader status 0x01: no tag of "
                          "that kind in the field)"},
         None, None, "No card on the reader. Place the card and press Encode."),
        (503, {"error": "reader desk-rf does not answer (result 34: no valid reply)"},
         None, None, "Reader desk-rf does not answer. Check that it is plugged in, then try "
                     "again."),
    ]
    for case in cases:
        status, body, field, sentence, text = case
        # The time ("now") is set so the valid_to in the past reads as passed
        # only where the table means it.
        if "has passed" in body["error"]:
            answer_sent = dict(sent, valid_from="2026-11-30T14:00", valid_to="2026-12-01T12:00")
        else:
            answer_sent = sent
        got = page.module("messages.js", """
            const [status, data, sent, now] = args;
            const [d, t] = now.split('T');
            const [y, mo, da] = d.split('-').map(Number);
            const [h, mi] = t.split(':').map(Number);
            const context = {labels: args[4], sent, now: new Date(y, mo - 1, da, h, mi),
                             locale: 'en-US'};
            return m.explainFailure('encode', {status, data}, context);""",
                          status, body, answer_sent, now, labels)
        check("value" in got, f"messages.js: {got}")
        got = got["value"]
        check(got["text"] == text, f"{status} {body['error']!r}: the result says "
                                   f"{got['text']!r}, not {text!r}")
        marked = {f["field"]: f["sentence"] for f in got["fields"]}
        if field is None:
            check(marked == {}, f"{body['error']!r} marks no field: {marked}")
        else:
            check(marked.get(field) == sentence, f"{body['error']!r}: beside {field} "
                                                 f"{marked.get(field)!r}, not {sentence!r}")
        check(got["detail"] == body["error"], f"the service's words kept: {got['detail']!r}")

    # The journal's words: a cancelled wait is no unknown outcome.
    outcomes = [
        ({"outcome": "complete", "result": None}, "cancelled"),
        ({"outcome": "unknown", "result": None}, "outcome unknown"),
        ({"outcome": "pending", "result": None}, "under way"),
        ({"outcome": "complete", "result": 0, "verified": True}, "verified"),
        ({"outcome": "complete", "result": 1, "meaning": "no card"}, "no card"),
    ]
    for entry, words in outcomes:
        got = page.module("messages.js", "return m.entryOutcome(args[0])[0];", entry)["value"]
        check(got == words, f"journal entry {entry} reads {got!r}, not {words!r}")


def check_layout(page):
    """The page fits: no horizontal scroll at 800 pixels wide, the journal
    (with a long result in it) within its panel, Encode on the first screen at
    1024 x 700."""
    for width, height in ((800, 900), (1024, 700), (1280, 900)):
        page.viewport(width, height)
        page.driver.execute_script("window.scrollTo(0, 0)")
        fit = page.driver.execute_script("""
            const root = document.documentElement;
            const panel = document.querySelector('.journal');
            const table = panel.querySelector('table').getBoundingClientRect();
            const inside = panel.getBoundingClientRect();
            const encode = document.getElementById('encode').getBoundingClientRect();
            return {scroll: root.scrollWidth, width: root.clientWidth,
                    table: table.right, panel: inside.right, encode: encode.bottom,
                    height: innerHeight};""")
        check(fit["scroll"] <= fit["width"],
              f"at {width} px the page scrolls sideways: {fit['scroll']} > {fit['width']}")
        check(fit["table"] <= fit["panel"], f"at {width} px the journal overflows: {fit}")
        if (width, height) == (1024, 700):
            check(fit["encode"] <= fit["height"], f"Encode below the fold at 1024x700: {fit}")
    # A long result is cut with its full text on hover.
    untitled = page.driver.execute_script(
        "return [...document.querySelectorAll('#journal td.col-result')]"
        ".filter((c) => c.title !== c.textContent).map((c) => c.textContent);")
    check(untitled == [], f"results without their full text on hover: {untitled}")


def check_desk(page, api):
    """This desk: a name the service would refuse is refused in the dialog; a
    saved desk chooses its reader, survives a reload, and names the journal's
    entries."""
    driver = page.driver
    page.el("desk-button").click()
    page.wait(lambda: page.el("desk-dialog").is_displayed(), "the desk dialog")
    page.type_into("desk-name", "Réception")
    page.el("desk-save").click()
    check("accents" in page.el("error-desk-name").text,
          f"a name the service cannot take: {page.el('error-desk-name').text!r}")
    page.type_into("desk-name", DESK)
    driver.find_element(By.CSS_SELECTOR, "#desk-reader option[value='desk-contact']").click()
    page.el("desk-save").click()
    page.wait(lambda: not page.el("desk-dialog").is_displayed(), "the dialog closed")
    check(page.chosen_reader() == "desk-contact", "the desk's reader is chosen")
    check(page.el("desk-button").text == f"Desk: {DESK}", page.el("desk-button").text)

    driver.refresh()
    page.wait(lambda: page.el("desk").is_displayed() and page.chosen_reader(), "the desk again")
    check(page.chosen_reader() == "desk-contact",
          f"after a reload the desk's reader is chosen: {page.chosen_reader()}")
    stored = driver.execute_script("return Object.keys(localStorage)")
    check(stored == ["keycardd.desk"], f"local storage holds the desk only: {stored}")
    check(api.token not in driver.execute_script("return localStorage.getItem('keycardd.desk')"),
          "no token in local storage")

    # The journal names the desk an operation came from.
    driver.find_element(By.CSS_SELECTOR, "input[name=reader][value=desk-rf]").click()
    page.el("read").click()
    page.wait(lambda: page.idle() and "success" in page.result_tone(), "a read from the desk")
    entry = api.journal()[0]
    check(entry["workstation"] == DESK, f"the journal names the desk: {entry}")
    check(DESK in page.row_text(entry["id"]), f"the row shows the desk: "
                                              f"{page.row_text(entry['id'])!r}")


def save_screenshots(page, folder):
    """The whole page at 800 and 1280 pixels wide."""
    page.driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
    for width in (800, 1280):
        page.viewport(width, 900)
        height = page.driver.execute_script("return document.documentElement.scrollHeight")
        page.viewport(width, min(height, 2400))
        path = os.path.abspath(os.path.join(folder, f"frontdesk-page-{width}.png"))
        check(page.driver.save_screenshot(path), f"screenshot {path}")
        print(f"screenshot: {path}")


def check_headers(api, base):
    """The page's headers and the origin guard, over plain HTTP."""
    status, headers, body = api.call("GET", "/", token=False)
    check(status == 200, f"GET / answers {status}")
    policy = headers.get("Content-Security-Policy", "")
    for part in ("default-src 'none'", "script-src 'self'", "connect-src 'self'",
                 "frame-ancestors 'none'"):
        check(part in policy, f"the policy has {part}: {policy!r}")
    check("unsafe-inline" not in policy and "unsafe-eval" not in policy, f"strict: {policy!r}")
    html = body.decode()
    check(not re.search(r"<script(?![^>]*\bsrc=)[^>]*>", html), "no inline script in the page")
    check(not re.search(r"(src|href)=\"(https?:)?//", html), "nothing loaded from elsewhere")
    check(not re.search(r"\son[a-z]+=", html), "no inline event handlers")
    # A browser runs a module only when it comes as JavaScript.
    for path, kind in (("/main.js", "text/javascript"), ("/messages.js", "text/javascript"),
                       ("/style.css", "text/css")):
        status, headers, _ = api.call("GET", path, token=False)
        check(status == 200 and headers.get("X-Content-Type-Options") == "nosniff",
              f"GET {path}: {status}")
        check(headers.get("Content-Type", "").startswith(kind),
              f"GET {path}: Content-Type {headers.get('Content-Type')}")

    # Another origin's page is refused before its route; a listed one gets CORS.
    status, _, raw = api.call("GET", "/v1/readers", headers={"Origin": "http://evil.example"})
    check(status == 403 and json.loads(raw).get("error"), f"a foreign origin gets 403: {status}")
    status, _, _ = api.call("POST", "/v1/keys", body={}, headers={"Origin": "http://evil.example"})
    check(status == 403, f"a foreign origin's POST gets 403 before its body is read: {status}")
    status, _, _ = api.call("GET", "/v1/readers",
                            headers={"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors"})
    check(status == 403, f"another site's no-cors request gets 403: {status}")
    status, headers, _ = api.call("GET", "/v1/readers", headers={"Origin": LISTED_ORIGIN})
    check(status == 200 and headers.get("Access-Control-Allow-Origin") == LISTED_ORIGIN,
          f"a listed origin is answered with CORS: {status}")
    status, headers, _ = api.call("OPTIONS", "/v1/keys", token=False, headers={
        "Origin": LISTED_ORIGIN, "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "authorization,content-type"})
    check(status == 204 and "Authorization" in headers.get("Access-Control-Allow-Headers", ""),
          f"a listed origin's preflight: {status}")
    status, _, _ = api.call("GET", "/v1/readers", headers={"Origin": base})
    check(status == 200, f"the page's own origin is served: {status}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A virtual SLE4442 or AT24C64 memory card in a virtual PC/SC reader.

It plays the card behind vsmartcard's vpcd driver in pcscd, with the chip
behaviour of the real cards and the class-FF memory-card commands that CCID
contact readers accept. Inserting a card connects to vpcd at 127.0.0.1:PORT;
removing it closes that connection. Messages both ways are a 2-byte big-endian length and a payload;
a 1-byte payload is a control code (0 power off, 1 power on, 2 reset,
4 get the answer to reset), anything else a command APDU answered with the
response APDU.

The card is a card image of mwic_32 (JSON, as mwic-card writes it). Every
change is written back to the image at once, by atomic replace, so a test
reads the card's state from the file.

Control socket (Unix domain, one line each way):
  insert PATH        insert the card of that image (removes any other)
  remove             pull the card out
  remove-after N     pull it out instead of answering the (N+1)th APDU
  forget-code        the chip loses an accepted code (as after a power
                     glitch the reader did not report)
  count              APDUs answered since the last reset-count
  reset-count        set that count to 0
  state              "inserted powered" / "inserted unpowered" / "empty"
  quit               end the program
Answers: "ok", a number, or "error: ...".
"""
import argparse
import json
import os
import selectors
import signal
import socket
import struct
import sys

SLE_SIZE = 256
C64_SIZE = 8192
PAGE = 32
ATR = {"SLE4442": bytes.fromhex("3B04A2131091"), "AT24C64": bytes.fromhex("3B044932432E")}

OK = b"\x90\x00"
NOT_SUPPORTED = b"\x6A\x81"
WRONG_ADDRESS = b"\x6B\x00"
WRONG_LENGTH = b"\x67\x00"
UNKNOWN = b"\x6D\x00"


class Card:
    def __init__(self, path):
        self.path = path
        with open(path) as f:
            image = json.load(f)
        self.type = image["type"].upper()
        if self.type not in ATR:
            raise ValueError("unknown card type " + image["type"])
        self.memory = bytearray(bytes.fromhex("".join(image["memory"])))
        size = SLE_SIZE if self.type == "SLE4442" else C64_SIZE
        if len(self.memory) != size:
            raise ValueError("memory of %d bytes" % len(self.memory))
        self.counter = int(image.get("error_counter", 7)) & 7
        self.psc = bytes.fromhex(image.get("psc", "FFFFFF"))
        bits = image.get("protection", "0" * 32)
        self.protection = [c == "1" for c in bits]
        self.verified = False
        self.selected = None

    def save(self):
        image = {"format": "mwic_32 card image", "version": 1, "type": self.type}
        if self.type == "SLE4442":
            image["error_counter"] = self.counter
            image["psc"] = self.psc.hex().upper()
            image["protection"] = "".join("1" if p else "0" for p in self.protection)
        image["memory"] = [self.memory[i:i + 16].hex().upper()
                           for i in range(0, len(self.memory), 16)]
        temp = "%s.%d.tmp" % (self.path, os.getpid())
        with open(temp, "w") as f:
            json.dump(image, f, indent=2)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, self.path)

    def power(self):
        # The chip lost power: an accepted code no longer holds, and the
        # reader selects the card type anew.
        self.verified = False
        self.selected = None

    def apdu(self, c):
        if len(c) < 4 or c[0] != 0xFF:
            return UNKNOWN
        ins, p1, p2, body = c[1], c[2], c[3], c[4:]
        sle = self.type == "SLE4442"
        if ins == 0xA4:  # select card type
            if body[:2] == b"\x01\x06" and sle:
                self.selected = "SLE4442"
                return OK
            if body[:2] == b"\x01\x02" and not sle:
                self.selected = "AT24C64"
                return OK
            return NOT_SUPPORTED
        if ins == 0x01:  # I2C page size
            if sle or body[:2] != b"\x01\x05":
                return NOT_SUPPORTED
            return OK
        if self.selected != self.type:
            return NOT_SUPPORTED
        address = p1 << 8 | p2
        if ins == 0xB0:  # read
            if len(body) != 1 or body[0] == 0:
                return WRONG_LENGTH
            length = body[0]
            if address + length > len(self.memory):
                return WRONG_ADDRESS
            return bytes(self.memory[address:address + length]) + OK
        if ins == 0xB1 and sle:  # error counter and three dummy bytes
            return bytes([self.counter, 0, 0, 0]) + OK
        if ins == 0xB2 and sle:  # protection bits, byte x in bit x
            bits = sum(1 << i for i, p in enumerate(self.protection) if p)
            return struct.pack("<I", bits) + OK
        if ins == 0x20 and sle:  # present the code
            if len(body) != 4 or body[0] != 3:
                return WRONG_LENGTH
            if self.counter == 0:
                return b"\x90\x00"
            # The chip first uses a try (clears the highest set bit), then
            # compares; a match sets all three bits again.
            self.counter &= ~(1 << (self.counter.bit_length() - 1))
            if bytes(body[1:4]) == self.psc:
                self.counter = 7
                self.verified = True
            else:
                self.verified = False
            self.save()
            return bytes([0x90, self.counter])
        if ins == 0xD0:  # write
            if len(body) < 1 or body[0] == 0 or len(body) != 1 + body[0]:
                return WRONG_LENGTH
            data = body[1:]
            if sle:
                if address + len(data) > SLE_SIZE:
                    return WRONG_ADDRESS
                # Like the chip: nothing is written before an accepted code
                # or on a protected byte, and the answer does not say so.
                if self.verified and self.counter != 0:
                    for i, b in enumerate(data):
                        at = address + i
                        if at >= 32 or self.protection[at]:
                            self.memory[at] = b
            else:
                if address >= C64_SIZE:
                    return WRONG_ADDRESS
                page = address & ~(PAGE - 1)
                for i, b in enumerate(data):
                    self.memory[page + ((address + i) & (PAGE - 1))] = b
            self.save()
            return OK
        if ins == 0xD2 and sle:  # change the code
            if len(body) != 4 or body[0] != 3:
                return WRONG_LENGTH
            if self.verified and self.counter != 0:
                self.psc = bytes(body[1:4])
                self.save()
            return OK
        return UNKNOWN


class Server:
    def __init__(self, port, control):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.card = None
        self.conn = None
        self.buffer = b""
        self.powered = False
        self.count = 0
        self.remove_after = None
        self.running = True
        if os.path.exists(control):
            os.unlink(control)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.bind(control)
        self.control.listen(8)
        self.sel.register(self.control, selectors.EVENT_READ, self.on_control)

    # --- the card in the reader ---
    def insert(self, path):
        self.remove()
        card = Card(path)
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=2)
        conn.settimeout(None)
        # vpcd writes a message's length and its payload separately: answer
        # at once and acknowledge at once, or every exchange waits for the
        # delayed acknowledgement (40 ms).
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.quickack(conn)
        self.card = card
        self.conn = conn
        self.buffer = b""
        self.sel.register(conn, selectors.EVENT_READ, self.on_reader)

    def remove(self):
        self.remove_after = None
        if self.conn is not None:
            self.sel.unregister(self.conn)
            self.conn.close()
            self.conn = None
        self.card = None
        self.powered = False
        self.buffer = b""

    @staticmethod
    def quickack(conn):
        if hasattr(socket, "TCP_QUICKACK"):
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)

    def on_reader(self, conn):
        try:
            data = conn.recv(4096)
            self.quickack(conn)
        except OSError:
            data = b""
        if not data:  # the reader went away: the card is out
            self.remove()
            return
        self.buffer += data
        while len(self.buffer) >= 2:
            (length,) = struct.unpack(">H", self.buffer[:2])
            if len(self.buffer) < 2 + length:
                break
            message = self.buffer[2:2 + length]
            self.buffer = self.buffer[2 + length:]
            answer = self.handle(message)
            if self.card is None:
                return
            if answer is not None:
                conn.sendall(struct.pack(">H", len(answer)) + answer)

    def handle(self, message):
        if len(message) == 1:
            code = message[0]
            if code == 0:
                self.powered = False
            elif code in (1, 2):
                self.powered = True
                self.card.power()
            elif code == 4:
                return ATR[self.card.type]
            return None
        if self.remove_after is not None:
            if self.remove_after == 0:
                self.remove()
                return None
            self.remove_after -= 1
        self.count += 1
        return self.card.apdu(message)

    # --- the control socket ---
    def on_control(self, control):
        client, _ = control.accept()
        client.settimeout(2)
        try:
            line = b""
            while not line.endswith(b"\n"):
                part = client.recv(4096)
                if not part:
                    break
                line += part
            client.sendall((self.command(line.decode().strip()) + "\n").encode())
        except OSError:
            pass
        finally:
            client.close()

    def command(self, line):
        word, _, arg = line.partition(" ")
        try:
            if word == "insert":
                self.insert(arg)
            elif word == "remove":
                self.remove()
            elif word == "remove-after":
                self.remove_after = int(arg)
            elif word == "forget-code":
                if self.card is not None:
                    self.card.verified = False
            elif word == "count":
                return str(self.count)
            elif word == "reset-count":
                self.count = 0
            elif word == "state":
                if self.card is None:
                    return "empty"
                return "inserted powered" if self.powered and self.conn else "inserted unpowered"
            elif word == "quit":
                self.running = False
            else:
                return "error: unknown command " + word
        except (OSError, ValueError, KeyError) as e:
            self.remove()
            return "error: " + str(e)
        return "ok"

    def run(self):
        while self.running:
            for key, _ in self.sel.select(timeout=1):
                key.data(key.fileobj)
        self.remove()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True, help="vpcd's port for the card")
    parser.add_argument("--control", required=True, help="path of the control socket")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = Server(args.port, args.control)
    try:
        server.run()
    finally:
        os.unlink(args.control)


if __name__ == "__main__":
    main()

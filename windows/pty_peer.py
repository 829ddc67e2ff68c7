#!/usr/bin/env python3
"""A line-oriented peer on a pseudo-terminal, for the serial-port tests.

Prints the slave path of a new pseudo-terminal as its first line of output,
then answers every CR-terminated line written to the slave side:

    ~00260028   -> ~0000041234EE CR  (a reader's reply to a turn-off request)
    QUIET       -> nothing           (for read time-outs)
    FLOOD       -> 200 x 'x'         (unread input for the purge test)
    anything    -> the line and CR   (echo, to check what went out)

The slave side is put in raw mode here and kept open by the peer itself, so
the master side never sees a hang-up between two opens of the port.
Runs until SIGTERM or SIGINT; the test driver stops it.
"""
import os
import pty
import signal
import sys
import tty

REPLIES = {
    b"~00260028": b"~0000041234EE\r",
    b"QUIET": b"",
    b"FLOOD": b"x" * 200,
}


def main() -> int:
    master, slave = pty.openpty()
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    pending = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            return 1
        if not data:
            return 0
        pending += data
        while b"\r" in pending:
            line, pending = pending.split(b"\r", 1)
            reply = REPLIES.get(line, line + b"\r")
            if reply:
                os.write(master, reply)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)

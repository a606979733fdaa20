#!/usr/bin/env python3
"""Holds COUNT connections to 127.0.0.1:PORT, each having sent half a request
line, and opens a new one for each that the server closes, until SECONDS
pass. Writes the number of connections it opened to READY once all COUNT were
open for the first time, and the totals to READY again at the end.

usage: half_requests.py PORT COUNT SECONDS READY
"""
import selectors
import socket
import sys
import time

HALF = b"GET /api?method=get_ver"


def main():
    port, count, seconds, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    selector = selectors.DefaultSelector()
    opened = closed = 0
    reported = False
    end = time.monotonic() + seconds

    def open_one():
        nonlocal opened
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(HALF)
        except OSError:
            s.close()
            return
        selector.register(s, selectors.EVENT_READ)
        opened += 1

    while time.monotonic() < end:
        while len(selector.get_map()) < count and time.monotonic() < end:
            open_one()
        if not reported and len(selector.get_map()) >= count:
            with open(ready, "w") as out:
                out.write("open %d\n" % opened)
            reported = True
        for key, _ in selector.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                selector.unregister(s)
                s.close()
                closed += 1
    with open(ready, "w") as out:
        out.write("done %d opened %d closed\n" % (opened, closed))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# A stand-in for the maker's servers over HTTPS: every request's method,
# path with query and body length go to "<dir>/requests", one line each, and
# each body to "<dir>/body.<n>". The answers' statuses come from
# "<dir>/statuses" (one per line, read at each request; the first unused one
# is taken), 200 once it runs out. Bodies are read by their length, in
# slices, so an upload is never cut short on the server's side; with
# "discard" they are counted and dropped (a benchmark's gigabytes). Usage
# events ("GET /e?...") are answered 200 and listed in "<dir>/events" alone,
# outside the numbering and the statuses, since they come at any time. The
# message fetch ("GET /promo/p.php?...") is listed in "<dir>/promo" and
# answered 200 with "<dir>/promo.body", 404 while there is none.
#
#   services_server.py <dir> <certificate> <key> [discard]
import http.server
import os
import ssl
import sys
import threading

DIR = sys.argv[1]
DISCARD = len(sys.argv) > 4 and sys.argv[4] == "discard"
lock = threading.Lock()
count = [0]


def next_status():
    path = os.path.join(DIR, "statuses")
    try:
        with open(path) as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        lines = []
    index = count[0]
    count[0] += 1
    return int(lines[index]) if index < len(lines) else 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        if self.command == "GET" and self.path.startswith("/e?"):
            with lock:
                with open(os.path.join(DIR, "events"), "a") as log:
                    log.write(self.path + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.command == "GET" and self.path.startswith("/promo/p.php?"):
            with lock:
                with open(os.path.join(DIR, "promo"), "a") as log:
                    log.write(self.path + "\n")
            try:
                with open(os.path.join(DIR, "promo.body"), "rb") as f:
                    body = f.read()
                status = 200
            except OSError:
                body = b""
                status = 404
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        length = int(self.headers.get("Content-Length", "0") or "0")
        with lock:
            n = count[0]
            status = next_status()
        got = 0
        with open(os.devnull if DISCARD else os.path.join(DIR, "body.%d" % n), "wb") as f:
            while got < length:
                piece = self.rfile.read(min(1 << 20, length - got))
                if not piece:
                    break
                got += len(piece)
                f.write(piece)
        with lock:
            with open(os.path.join(DIR, "requests"), "a") as log:
                log.write("%s %s %d %s\n" % (self.command, self.path, got,
                                             self.headers.get("Content-Type", "-")))
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = answer
    do_POST = answer
    do_PUT = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIR, "port.part"), "w") as out:
    out.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.part"), os.path.join(DIR, "port"))
server.serve_forever()

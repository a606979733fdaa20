#!/usr/bin/env python3
# A stand-in events server over HTTPS, written from the request and reply the
# agent's upload speaks: each POST's JSON body goes to "<dir>/posts", one line
# per request ("<n> <agent_name> <peer> <ids>"), and is answered from
# "<dir>/answers" (one line per request, read at each one; the first unused
# line is taken): "200" answers {"id": <last id>, "priority": 0}, "500" an
# error, "wrong" an id that is not the batch's, "junk" a body that is no JSON,
# "huge" 4 MiB of it, "slow" the right confirmation padded to 4 KiB and sent a
# byte a second, "delay <s>" a confirmation asking for a pause. Past the
# end of the list every batch is confirmed. The port goes to "<dir>/port".
#
#   events_server.py <dir> <certificate> <key>
import http.server
import json
import os
import ssl
import sys
import threading
import time

DIR = sys.argv[1]
lock = threading.Lock()
count = [0]


def next_answer():
    try:
        with open(os.path.join(DIR, "answers")) as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        lines = []
    index = count[0]
    count[0] += 1
    return lines[index] if index < len(lines) else "200"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The header and the body go in two writes: without this the body waits
    # for the client's delayed acknowledgement on every kept connection.
    disable_nagle_algorithm = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length)
        try:
            batch = json.loads(body)
            ids = [event["id"] for event in batch.get("events", [])]
            line = "%s %s %s" % (batch.get("agent_name"), batch.get("peer"),
                                 ",".join(str(i) for i in ids))
        except (ValueError, KeyError, TypeError, AttributeError):
            ids, line = [], "bad"
        with lock:
            answer = next_answer()
            with open(os.path.join(DIR, "posts"), "a") as log:
                log.write("%d %s %s\n" % (count[0], answer, line))
        status, reply = 200, {"id": ids[-1] if ids else 0, "priority": 0}
        if answer == "500":
            status, reply = 500, {"error": "busy"}
        elif answer == "wrong":
            reply["id"] = reply["id"] + 1000
        elif answer.startswith("delay"):
            reply["delay"] = int(answer.split()[1])
        data = json.dumps(reply).encode()
        if answer == "junk":
            data = b"<html>not json\r\n\x1b[2J</html>"
        elif answer == "huge":
            data = b"[" * (4 << 20)
        elif answer == "slow":
            data = data.ljust(4096)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if answer != "slow":
            self.wfile.write(data)
            return
        # Never quiet long enough for an idle time-out; ends when the client
        # lets go.
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                time.sleep(1)
        except (OSError, ValueError):
            self.close_connection = True

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()

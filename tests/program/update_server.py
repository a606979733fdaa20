#!/usr/bin/env python3
# A stand-in for the update server: answers every GET of "/cfu.php" with
# one bencoded dictionary that offers a version, written here by hand from
# the bencoding rules. Each request's path and query go to a file, one line
# each, and the chosen port to another.
#
#   update_server.py <port file> <request log> <version> <url>
import http.server
import sys


def bstr(text):
    data = text.encode()
    return str(len(data)).encode() + b":" + data


def answer(version, url):
    inner = (b"d" + bstr("u.msg") + bstr("a newer version") + bstr("u.url") + bstr(url)
             + bstr("u.ver") + b"i" + str(version).encode() + b"e" + b"e")
    return b"d" + bstr("offer") + b"de" + bstr("update") + inner + b"e"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        # Usage events reach the same base address; only the checks are listed.
        if not self.path.startswith("/e?"):
            with open(sys.argv[2], "a") as log:
                log.write(self.path + "\n")
        body = answer(int(sys.argv[3]), sys.argv[4]) if self.path.startswith("/cfu.php") else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1] + ".part", "w") as out:
    out.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".part", sys.argv[1])
server.serve_forever()

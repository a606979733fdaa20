#!/usr/bin/env python3
"""A server of replies no real HTTP server sends, written from the wire format
for the HTTP client's tests. Usage: odd_http_server.py <mode>. It listens on a
free loopback port, prints the port on a line of its own, and answers every
connection after reading the request's head with the reply of <mode>."""
import socket
import sys
import threading
import time

REPLIES = {
    # No reason phrase after the code.
    "bad-status": b"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
    "not-http": b"SSH-2.0-OpenSSH\r\n",
    # A head that never ends: header lines, then silence.
    "endless-header": b"HTTP/1.1 200 OK\r\nX-A: 1\r\n",
    "silent": b"",
    # Ten of the hundred announced bytes, then the connection ends.
    "cut": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
    "cut-chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
    "huge-length": b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999\r\n\r\n",
    "negative-length": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabcde",
    "chunk-overflow": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"FFFFFFFFFFFFFFFFFFFF\r\nx\r\n0\r\n\r\n",
    "bad-encoding": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
    # Chunk sizes with extensions, split over many writes.
    "chunk-extensions": [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                         b"Connection: close\r\n\r\n4;name=value\r", b"\nWiki\r\n5 ; x\r\npe",
                         b"dia\r\n0\r\n\r\n"],
    # Five bytes more than announced on a kept connection.
    "extra-bytes": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
    # A line of the head far longer than any server writes.
    "long-line": b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 100000 + b"\r\n\r\n",
    # Header lines until the client stops reading.
    "many-headers": b"HTTP/1.1 200 OK\r\n" + b"X-H: 1234567890\r\n" * 40000,
    "no-length-close": b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
    "no-content": b"HTTP/1.1 204 No Content\r\n\r\n",
}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, mode):
    try:
        if read_head(conn) is None:
            return
        reply = REPLIES[mode]
        for part in reply if isinstance(reply, list) else [reply]:
            conn.sendall(part)
            time.sleep(0.02)
        if mode in ("cut", "cut-chunked", "no-length-close", "chunk-extensions"):
            conn.close()
            return
        # Held open until the client ends it.
        while conn.recv(65536):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    mode = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""An HTTPS server that writes down what it is asked, written from the wire
format for the tests of the system's HTTP exchanges. Usage:
recording_https_server.py <certificate> <key> <record file> <reply body>.
It listens on a free loopback port, prints the port on a line of its own,
reads each request's head and its Content-Length body, appends both to the
record file as they came, and answers 200 with the reply body, closing the
connection."""
import socket
import ssl
import sys
import threading

MAX_REQUEST = 1 << 20
lock = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk or len(data) > MAX_REQUEST:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length > MAX_REQUEST:
        return None
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        body += chunk
    return head + b"\r\n\r\n" + body[:length]


def serve(conn, record, reply):
    try:
        request = read_request(conn)
        if request is None:
            return
        with lock, open(record, "ab") as out:
            out.write(request)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" %
                     (len(reply), reply))
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    certificate, key, record, reply = sys.argv[1:5]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            continue
        threading.Thread(target=serve, args=(tls, record, reply.encode()), daemon=True).start()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Records the web session target's seeds from two real programs talking: a
running vudi with a password on its web UI, and Debian's chromium (headless,
through selenium) that logs in and opens the web UI twice. A small proxy between them keeps each request the
browser sent, byte for byte (the page, its files, the token page and the
actions the page asks on its own); the login, the session's cookie and token and
the address are then written as the target's marks (@AUTH@, @COOKIE@,
@TOKEN@, @HOST@), which the target fills with its own session's.

Runs in a network namespace of its own (so nothing leaves the machine and
the ports are free), as root:

    fuzz/seeds/record_web_seeds.py <vudi> <source>/fuzz/seeds/web_session_fuzz

It adds files named "recorded-*" and replaces only those. Exit 77 when
chromium, its driver, selenium or network namespaces are missing.
"""
import importlib.util
import os
import re
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "webui_browser", os.path.join(HERE, "..", "..", "tests", "gui", "webui_browser_test.py"))
webui = importlib.util.module_from_spec(spec)
spec.loader.exec_module(webui)

WEB_PORT = 8888
PROXY_PORT = 8890
PASSWORD = "recorded-pass"


class RecordingProxy:
    """Forwards 127.0.0.1:PROXY_PORT to the web UI; keeps what each client
    connection sent, cut into its requests."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", PROXY_PORT))
        self.listener.listen(64)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        server = socket.create_connection(("127.0.0.1", WEB_PORT))
        sent = bytearray()

        def back():
            try:
                while True:
                    data = server.recv(65536)
                    if not data:
                        break
                    client.sendall(data)
            except OSError:
                pass
            try:
                client.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=back, daemon=True).start()
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                sent += data
                server.sendall(data)
        except OSError:
            pass
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        with self.lock:
            self.requests.extend(split_requests(bytes(sent)))


def split_requests(stream):
    """The requests of one connection: each head, and its body by its
    Content-Length."""
    requests = []
    while stream:
        end = stream.find(b"\r\n\r\n")
        if end < 0:
            break
        head = stream[:end + 4]
        match = re.search(rb"(?im)^content-length:\s*(\d+)\r$", head)
        length = int(match.group(1)) if match else 0
        requests.append(stream[:end + 4 + length])
        stream = stream[end + 4 + length:]
    return requests


def as_seed(request, auths, cookies, tokens):
    """The request with the sessions' values written as the target's
    marks (a reload makes a session of its own)."""
    text = request
    host = ("127.0.0.1:%d" % PROXY_PORT).encode()
    for values, mark in ((auths, b"@AUTH@"), (cookies, b"@COOKIE@"), (tokens, b"@TOKEN@")):
        for value in values:
            text = text.replace(value, mark)
    text = text.replace(host, b"@HOST@")
    # One connection a request: the target reads one answer.
    text = re.sub(rb"(?im)^connection: keep-alive\r$", b"Connection: close\r", text)
    return b"\x00" + text


def run(vudi, seeds):
    webui.need_browser()
    root = tempfile.mkdtemp(prefix="vudi-seeds-")
    program = None
    driver = None
    try:
        program = webui.start_with_webui(vudi, root + "/a", "recorder", WEB_PORT, PASSWORD)
        proxy = RecordingProxy()
        driver = webui.headless_chromium(root)
        url = "http://127.0.0.1:%d/gui/" % PROXY_PORT
        webui.open_logged_in(driver, url, PASSWORD)
        webui.wait_for(lambda: driver.execute_script("return document.readyState") == "complete",
                       60, "the page")
        time.sleep(3)
        # A reload: the page's files come again, now with the session's
        # cookie, and its actions with the token.
        driver.get(url)
        time.sleep(3)
        driver.quit()
        driver = None
        time.sleep(1)

        with proxy.lock:
            recorded = list(proxy.requests)
        auths = set()
        cookies = set()
        tokens = set()
        for request in recorded:
            auths.update(re.findall(rb"(?im)^authorization: (Basic [A-Za-z0-9+/=]+)\r$", request))
            cookies.update(re.findall(rb"(?im)^cookie: ([^;\r]+)", request))
            tokens.update(re.findall(rb"[?&]token=([A-Za-z0-9_-]{64})", request))
        if not recorded or not cookies or not tokens:
            raise AssertionError("the browser's session was not recorded: %d requests, "
                                 "%d cookies, %d tokens" % (len(recorded), len(cookies), len(tokens)))
        for name in os.listdir(seeds):
            if name.startswith("recorded-"):
                os.remove(os.path.join(seeds, name))
        # One seed per distinct request (its line without the token and the
        # noise of the browser's counters).
        written = set()
        for request in recorded:
            line = request.split(b"\r\n", 1)[0]
            key = re.sub(rb"[?&](token|_|t)=[^& ]*", b"", line)
            if key in written:
                continue
            written.add(key)
            with open(os.path.join(seeds, "recorded-%02d" % len(written)), "wb") as f:
                f.write(as_seed(request, auths, cookies, tokens))
        print("record_web_seeds: %d seeds from %d requests" % (len(written), len(recorded)))
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if program is not None:
            program.stop()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get("VUDI_UI_NETNS") is None:
        return webui.in_namespace([os.path.abspath(__file__)] + sys.argv[1:])
    return run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())

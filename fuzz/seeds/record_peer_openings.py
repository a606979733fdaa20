#!/usr/bin/python3
"""Records the encryption opening target's seeds from two real programs
talking: two vudi share a folder of the target's own secret (the share its
harness registers), trackers, relays, LAN search and UPnP off; the second
knows the first only through a small proxy on loopback, which keeps the
first bytes each TCP connection through it sent to the first program. Once
a file of the first program arrived at the second, each connection's
opening is written as a seed (in whole and in small chunks).

Runs in a network namespace of its own, as root:

    fuzz/seeds/record_peer_openings.py <vudi> <source>/fuzz/seeds/encryption_opening_fuzz

It replaces only the seeds named "recorded-*".
"""
import base64
import importlib.util
import json
import os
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

# The target's registered share: "A" and the base32 of twenty 0x11 bytes.
SECRET = "A" + base64.b32encode(b"\x11" * 20).decode().rstrip("=")
FIRST_PORT = 24611
SECOND_PORT = 24612
PROXY_PORT = 24613
# What a seed keeps of a connection: the opening and the first messages.
KEPT = 8192


class OpeningProxy:
    """Forwards PROXY_PORT to the first program; keeps what each connection
    sent to it, up to KEPT bytes."""

    def __init__(self):
        self.openings = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", PROXY_PORT))
        self.listener.listen(16)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", FIRST_PORT))
        except OSError:
            client.close()
            return
        kept = bytearray()
        with self.lock:
            self.openings.append(kept)

        def pump(source, sink, keep):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    if keep is not None and len(keep) < KEPT:
                        with self.lock:
                            keep += data[:KEPT - len(keep)]
                    sink.sendall(data)
            except OSError:
                pass
            for end in (sink, source):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(server, client, None), daemon=True).start()
        pump(client, server, kept)


def configure(root, name, port, known_host):
    os.makedirs(root + "/store")
    os.makedirs(root + "/folder", exist_ok=True)
    folder = {"secret": SECRET, "dir": root + "/folder", "search_lan": False,
              "use_relay_server": False, "use_tracker": False}
    if known_host:
        folder["known_hosts"] = [known_host]
    with open(root + "/sync.conf", "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": root + "/store", "device_name": name,
                   "listening_port": port, "use_upnp": False, "shared_folders": [folder]}, f)


def run(vudi, seeds):
    root = tempfile.mkdtemp(prefix="vudi-openings-")
    programs = []
    try:
        proxy = OpeningProxy()
        configure(root + "/a", "first", FIRST_PORT, None)
        content = os.urandom(300000)
        with open(root + "/a/folder/shared.bin", "wb") as f:
            f.write(content)
        configure(root + "/b", "second", SECOND_PORT, "127.0.0.1:%d" % PROXY_PORT)
        for side in ("a", "b"):
            path = "%s/%s" % (root, side)
            programs.append(webui.Program(vudi, path, ["--config", path + "/sync.conf"]))
        webui.wait_for(lambda: webui.read(root + "/b/folder/shared.bin") == content, 120,
                       "the file at the second program")
        time.sleep(1)
        with proxy.lock:
            openings = [bytes(kept) for kept in proxy.openings if kept]
        if not openings:
            raise AssertionError("no connection went through the proxy")
        for name in os.listdir(seeds):
            if name.startswith("recorded-"):
                os.remove(os.path.join(seeds, name))
        written = 0
        for index, opening in enumerate(openings[:4]):
            # The chunk byte: 63 gives chunks of 64 bytes, 7 chunks of 8.
            for chunk in (63, 7):
                written += 1
                with open(os.path.join(seeds, "recorded-%d-%d" % (index, chunk + 1)), "wb") as f:
                    f.write(bytes([chunk]) + opening)
        print("record_peer_openings: %d seeds from %d connections" % (written, len(openings)))
        return 0
    finally:
        for program in programs:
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

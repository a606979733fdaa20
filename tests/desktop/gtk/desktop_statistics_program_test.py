#!/usr/bin/python3
"""The desktop run's start-up figures reach the usage statistics: the main
window's making, the page's load and first data (reported by the shipped
pages through the window's bridge) and the page's user agent, sent once as
the "syncPerformance" event to the maker's server (a stand-in over HTTPS on
loopback, its own authority made by openssl, named through debug.txt).

Runs in a network namespace of its own (run by ctest through unshare -n)."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_program_test import log_of, spin_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.normpath(HERE + "/../../program/services_server.py")


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    """A test authority and a certificate for 127.0.0.1 signed by it."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/ca.key",
            "-out", folder + "/ca.pem", "-days", "2", "-subj", "/CN=Vudi Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign")
    with open(folder + "/server.ext", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/server.key", "-out",
            folder + "/server.csr", "-subj", "/CN=server")
    openssl("x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.pem", "-CAkey",
            folder + "/ca.key", "-CAcreateserial", "-days", "2", "-out", folder + "/server.pem",
            "-extfile", folder + "/server.ext")


def events(folder):
    """Each usage event the server received, decoded."""
    try:
        with open(folder + "/events") as f:
            paths = f.read().splitlines()
    except OSError:
        return []
    decoded = []
    for path in paths:
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        for text in query.get("e", []):
            try:
                decoded.append(json.loads(base64.b64decode(text + "=" * (-len(text) % 4))))
            except ValueError:
                decoded.append({"undecodable": text})
    return decoded


def performance(folder):
    return [e for e in events(folder) if e.get("eventName") == "syncPerformance"]


def main():
    vudi = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vudi-desktop-stat-")
    store = root + "/store"
    os.makedirs(store)
    maker = root + "/maker"
    os.makedirs(maker)
    # Loopback, and an interface with a default route that leads nowhere:
    # without one the program sees no network and sends nothing.
    for step in (["link", "set", "lo", "up"],
                 ["link", "add", "v0", "type", "veth", "peer", "name", "v1"],
                 ["addr", "add", "10.78.0.1/24", "dev", "v0"], ["link", "set", "v0", "up"],
                 ["link", "set", "v1", "up"], ["route", "add", "default", "via", "10.78.0.2"]):
        subprocess.run(["ip"] + step, check=True, timeout=30)
    make_certificates(maker)
    server = subprocess.Popen([sys.executable, SERVER, maker, maker + "/server.pem",
                               maker + "/server.key"])
    program = None
    try:
        spin_until(lambda: os.path.exists(maker + "/port") and
                   open(maker + "/port").read().strip(), 30, "the maker's server")
        with open(maker + "/port") as f:
            port = f.read().strip()
        with open(store + "/debug.txt", "w") as f:
            json.dump({"update_server": "https://127.0.0.1:%s" % port}, f)
        config = root + "/sync.conf"
        with open(config, "w") as f:
            json.dump({"agree_to_EULA": "yes", "storage_path": store, "use_upnp": False,
                       "listening_port": 0, "device_name": "desk",
                       "net_http_ca_file": maker + "/ca.pem"}, f)
        # No tray host: the window opens at the start.
        program = subprocess.Popen([vudi, "--desktop", "--config", config],
                                   env=dict(os.environ, HOME=root),
                                   stdout=open(root + "/out.txt", "wb"), stderr=subprocess.STDOUT)
        spin_until(lambda: "Desktop: the core is ready" in log_of(store), 120, "the core")
        spin_until(lambda: performance(maker), 120, "the start-up figures")
        sent = performance(maker)
        assert len(sent) == 1, sent
        record = sent[0]
        assert record.get("action") == "startup", record
        values = {key: record.get(key, (record.get("extra") or {}).get(key))
                  for key in ("st", "slct", "clt", "wot", "uilt", "uifdt", "ua")}
        for key in ("st", "slct", "clt", "wot", "uilt", "uifdt"):
            assert isinstance(values[key], int) and values[key] > 0, (key, record)
        # In their order: the statistics were made, the core loaded its
        # state; the window was made, its page loaded and showed its data.
        assert values["st"] <= values["slct"] <= values["clt"], record
        assert values["st"] <= values["wot"] <= values["uilt"] <= values["uifdt"], record
        assert "AppleWebKit" in values["ua"], record
        program.terminate()
        program.wait(timeout=120)
        assert program.returncode == 0, program.returncode
        assert len(performance(maker)) == 1, performance(maker)
        print("desktop statistics program test: passed:", json.dumps(values))
        return 0
    except AssertionError:
        print(log_of(store)[-4000:])
        raise
    finally:
        server.terminate()
        server.wait(timeout=30)
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

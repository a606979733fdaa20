#!/usr/bin/python3
"""The desktop run's window drives the real core through its script bridge: a
page of the interface (given with --uipath) asks the core's version through
"jsToNativeHandler", sends what a hostile page would (a wrong kind, a missing
field, a huge text, an unknown member), asks again and writes what it got to
the program's log through the bridge. No tray host runs, so the window opens
at the start, before the core is ready.

Runs in a network namespace of its own (run by ctest through unshare -n)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_program_test import log_of, spin_until  # noqa: E402


def main():
    vudi = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vudi-bridge-")
    store = root + "/store"
    os.makedirs(store)
    config = root + "/sync.conf"
    with open(config, "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": store, "use_upnp": False,
                   "listening_port": 0, "device_name": "desk",
                   "webui": {"listen": "127.0.0.1:0"}}, f)
    probe = os.path.dirname(os.path.abspath(__file__)) + "/bridge_probe"
    program = subprocess.Popen([vudi, "--desktop", "--config", config, "--uipath", probe],
                               stdout=open(root + "/out.txt", "wb"), stderr=subprocess.STDOUT)
    try:
        spin_until(lambda: "Desktop: the core is ready" in log_of(store), 120, "the core")
        spin_until(lambda: "JS: probe " in log_of(store), 90, "the page's report")
        line = re.search(r"JS: probe (.*)", log_of(store)).group(1)
        assert re.match(r"version=\d+\.\d+\.\d+ \(\d+\) ", line), line
        # Each refusal is told once in the log, with its reason.
        log = log_of(store)
        for reason in ('"t" is 0, 1 or 2', 'needs "i", "m", "args" and "t"', "too large"):
            assert "page call refused (" in log and reason in log, reason
        for part in ("kind=refused", "missing=refused", "huge=refused", "unknown=refused",
                     "after=same"):
            assert part in line, line
        assert program.poll() is None, "the program ended"
        program.terminate()
        program.wait(timeout=120)
        assert program.returncode == 0, program.returncode
        print("desktop bridge program test: passed")
        return 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The desktop run's resident memory beside what it puts together, in the same
run, as a ratio: `vudi --desktop` (the program and its WebKit processes) with
100 folders, after 60 s idle, beside the headless `vudi` with 100 folders of
its own plus a bare WebKitGTK window (python3-gi) showing the same page, the
interface's index.html, after the same idle time (aim: at most 1.2x).

Resident memory is VmRSS summed over each process and all its descendants.
Trackers, relays, LAN search and UPnP are off; run it in a session of its own
and, as root, in a network namespace of its own:

  unshare -n tests/desktop/gtk/run_in_session.sh /usr/bin/python3 \\
      bench/desktop_memory_bench.py build/release/vudi [idle seconds]"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE + "/../tests/desktop/gtk")
from desktop_program_test import log_of  # noqa: E402
sys.path.insert(0, HERE)
from desktop_bench import BARE_WINDOW  # noqa: E402



def tree_rss_kib(pid):
    """VmRSS of the process and every descendant, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    total, todo = 0, [pid]
    while todo:
        current = todo.pop()
        todo.extend(children.get(current, []))
        try:
            with open("/proc/%d/status" % current) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


def config_with_folders(root, name, count):
    store = root + "/" + name
    os.makedirs(store)
    folders = []
    for i in range(count):
        folder = "%s/%s-folders/f%03d" % (root, name, i)
        os.makedirs(folder)
        with open(folder + "/readme.txt", "w") as f:
            f.write("folder %d\n" % i)
        folders.append({"secret": "A" + base64.b32encode(os.urandom(20)).decode(),
                        "dir": folder, "use_relay_server": False, "use_tracker": False,
                        "search_lan": False})
    config = root + "/" + name + ".conf"
    with open(config, "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": store, "use_upnp": False,
                   "listening_port": 0, "device_name": name, "shared_folders": folders}, f)
    return store, config


def wait_for(done, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return
        time.sleep(0.2)
    raise SystemExit("timed out waiting for " + what)


def main():
    vudi = os.path.abspath(sys.argv[1])
    idle = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    count = 100
    root = tempfile.mkdtemp(prefix="vudi-memory-bench-")
    programs = []
    try:
        headless_store, headless_config = config_with_folders(root, "headless", count)
        desktop_store, desktop_config = config_with_folders(root, "desktop", count)
        pages = root + "/pages"
        subprocess.run(["unzip", "-q", os.path.dirname(vudi) + "/webui.zip", "-d", pages],
                       check=True)
        headless = subprocess.Popen([vudi, "--config", headless_config],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        programs.append(headless)
        desktop = subprocess.Popen([vudi, "--desktop", "--config", desktop_config],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        programs.append(desktop)
        bare = subprocess.Popen(["/usr/bin/python3", "-c", BARE_WINDOW, pages + "/index.html",
                                 "stay"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        programs.append(bare)
        # Both started: their logs are open; the desktop's core says when it
        # is ready. The idle time follows.
        for store in (headless_store, desktop_store):
            wait_for(lambda: os.path.exists(store + "/sync.log"), 300, "a start")
        wait_for(lambda: "Desktop: the core is ready" in log_of(desktop_store), 300,
                 "the desktop core")
        time.sleep(idle)
        for program in programs:
            assert program.poll() is None, "a program ended"
        headless_kib = tree_rss_kib(headless.pid)
        desktop_kib = tree_rss_kib(desktop.pid)
        bare_kib = tree_rss_kib(bare.pid)
        print("after %d s idle with %d folders: desktop %.1f MiB; headless %.1f MiB + bare "
              "WebKitGTK window %.1f MiB = %.1f MiB"
              % (idle, count, desktop_kib / 1024, headless_kib / 1024, bare_kib / 1024,
                 (headless_kib + bare_kib) / 1024))
        print("memory: desktop / (headless + bare window) %.2f (aim <= 1.2)"
              % (desktop_kib / (headless_kib + bare_kib)))
        return 0
    finally:
        for program in programs:
            if program.poll() is None:
                program.terminate()
        for program in programs:
            try:
                program.wait(timeout=120)
            except subprocess.TimeoutExpired:
                program.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

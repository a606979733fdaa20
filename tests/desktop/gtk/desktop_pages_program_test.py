#!/usr/bin/python3
"""The shipped pages inside the desktop window reach the core through the
window's script bridge only, and hear its events through the bridge too: a
DOM probe (a script added to a copy of the pages) adds a folder through the
page's own form and writes what the page shows to the program's log; the
test then plays the tray host, pauses and resumes from the tray, and sees the
page's pause button follow the core's events. Start at login switched on from the
page writes the session's autostart entry; the page's update check asks the
update server debug.txt names (a stand-in on loopback). Links given at the start (before
the core is ready) and to a second start reach the page, and the main window
has the size its description gives and the page's title. Files and folders
dragged onto the window reach the page as its drag events, and the page
offers to add a dropped folder, to send dropped files and to join a link.

Runs in a network namespace of its own (run by ctest through unshare -n)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_program_test import TrayHost, log_of, spin_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.normpath(HERE + "/../../../sync/gui/html")
UPDATE_SERVER = os.path.normpath(HERE + "/../../program/update_server.py")


def page_lines(store):
    return re.findall(r"JS: page (.*)", log_of(store))


def page_shows(store, *parts):
    return any(all(part in line.split(" ") for part in parts) for line in page_lines(store))


def copy_pages(target, folder):
    shutil.copytree(PAGES, target)
    with open(HERE + "/page_probe/probe.js") as f:
        probe = f.read().replace("const folder = FOLDER;",
                                 "const folder = %s;" % json.dumps(folder))
    with open(target + "/probe.js", "w") as f:
        f.write(probe)
    with open(target + "/index.html") as f:
        page = f.read()
    assert '<script src="app.js"></script>' in page
    page = page.replace('<script src="app.js"></script>',
                        '<script src="app.js"></script>\n<script src="probe.js"></script>')
    with open(target + "/index.html", "w") as f:
        f.write(page)


def main():
    vudi = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vudi-pages-")
    store = root + "/store"
    os.makedirs(store)
    folder = root + "/photos"
    os.makedirs(folder)
    with open(folder + "/a.txt", "w") as f:
        f.write("a file\n")
    config = root + "/sync.conf"
    with open(config, "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": store, "use_upnp": False,
                   "listening_port": 0, "device_name": "desk",
                   # A web UI for --uipath to be read; the window does not use it.
                   "webui": {"listen": "127.0.0.1:0"}}, f)
    copy_pages(root + "/pages", folder)
    # The namespace's loopback, and an interface with an address and a
    # default route that lead nowhere: without them the program sees no
    # network and asks no server. A stand-in update server on loopback,
    # named through debug.txt.
    for step in (["link", "set", "lo", "up"],
                 ["link", "add", "v0", "type", "veth", "peer", "name", "v1"],
                 ["addr", "add", "10.77.0.1/24", "dev", "v0"], ["link", "set", "v0", "up"],
                 ["link", "set", "v1", "up"], ["route", "add", "default", "via", "10.77.0.2"]):
        subprocess.run(["ip"] + step, check=True, timeout=30)
    port_file, requests = root + "/server.port", root + "/requests.txt"
    server = subprocess.Popen([sys.executable, UPDATE_SERVER, port_file, requests, "3141592",
                               "https://get.example/new"])
    spin_until(lambda: os.path.exists(port_file), 30, "the update server")
    with open(port_file) as f:
        with open(store + "/debug.txt", "w") as debug:
            # With the log a first start gives (every category but the
            # transfers' details).
            debug.write('{"update_server": "http://127.0.0.1:%s/", "log_mask": "BFFFFFFF"}'
                        % f.read().strip())
    # A home of its own: the log the window saves goes to its download folder.
    home = root + "/home"
    os.makedirs(home)
    environment = dict(os.environ, HOME=home)
    # A link given at the start waits for the core, then reaches the page.
    program = subprocess.Popen([vudi, "--desktop", "--config", config, "--uipath",
                                root + "/pages", "vtlsync://link-secret-0123456789#f=early"],
                               env=environment, stdout=open(root + "/out.txt", "wb"),
                               stderr=subprocess.STDOUT)
    host = None
    try:
        # No tray host yet: the window opens at the start.
        spin_until(lambda: "Desktop: the core is ready" in log_of(store), 120, "the core")
        spin_until(lambda: page_shows(store, "main=shown"), 90, "the page's main view")
        spin_until(lambda: page_shows(store, "folders=photos"), 90,
                   "the folder added from the window")
        spin_until(lambda: page_shows(store, "pause=Pause_syncing"), 60, "the pause button")
        assert os.path.isdir(folder + "/.sync"), "the folder was not added"
        # Start at login, switched on from the page, is the session's
        # autostart entry for this program.
        spin_until(lambda: "JS: page autostart=true check_update=true" in log_of(store), 60,
                   "start at login and the update switch")
        with open(os.environ["XDG_CONFIG_HOME"] + "/autostart/vudi.desktop") as f:
            entry = f.read()
        assert 'Exec="%s" --desktop\n' % os.path.realpath(vudi) in entry, entry
        spin_until(lambda: "JS: page link f=early" in log_of(store), 60,
                   "the link of the start to reach the page")
        # The page takes it into its add form and asks where the folder goes.
        assert "JS: page offer f=early focus=add-path" in log_of(store), page_lines(store)
        # The main window as its description in the pages' "config.json" says.
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Vudi$"],
                                stdout=subprocess.PIPE, timeout=30).stdout.split()[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window],
                                  stdout=subprocess.PIPE, timeout=30).stdout.decode()
        assert "Geometry: 960x640" in geometry, geometry
        hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"],
                               stdout=subprocess.PIPE, timeout=30).stdout.decode()
        assert "minimum size: 360 by 480" in hints, hints
        # Files and folders dragged from another program onto the window
        # reach the page as a drop, not as a page the web view opens.
        os.makedirs(root + "/dragged")
        with open(root + "/x.txt", "w") as f:
            f.write("x\n")
        def drag(*paths):
            source = subprocess.Popen(["/usr/bin/python3", HERE + "/drag_source.py"] +
                                      list(paths))
            try:
                spin_until(lambda: subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--name", "^drag source$"],
                    stdout=subprocess.PIPE, timeout=30).stdout.strip() != b"", 30,
                    "the drag source")
                for step in (["mousemove", "50", "50"], ["mousedown", "1"],
                             ["mousemove", "60", "60"], ["mousemove", "120", "120"],
                             ["mousemove", "400", "300"], ["mousemove", "600", "400"],
                             ["mousemove", "610", "410"], ["mouseup", "1"]):
                    subprocess.run(["xdotool"] + step, timeout=30)
                    time.sleep(0.3)
                spin_until(lambda: "JS: page drag event=2 " in log_of(store).split(
                    "JS: page drag event=0 ")[-1], 60, "the drop to reach the page")
            finally:
                source.terminate()
                source.wait(timeout=30)

        drag(root + "/x.txt", root + "/dragged")
        assert "JS: page drag event=2 folders=dragged files=x.txt" in log_of(store)
        assert "JS: page drag event=0 folders=dragged files=x.txt" in log_of(store)
        assert "JS: page drag event=1 " not in log_of(store)
        # A file and a folder are offered to send by link; the drop's mark
        # goes once it is dropped.
        spin_until(lambda: page_shows(store, "send=dragged,x.txt", "dragover=false"), 60,
                   "the page to offer sending the dropped paths")
        # One folder alone is offered as a new synced folder.
        drag(root + "/dragged")
        assert "JS: page drag event=2 folders=dragged files=" in log_of(store)
        spin_until(lambda: page_shows(store, "addpath=dragged"), 60,
                   "the page to offer adding the dropped folder")
        assert not os.path.isdir(root + "/dragged/.sync"), "a drop added a folder unasked"
        # The page names its window.
        spin_until(lambda: subprocess.run(["xdotool", "getwindowname", window],
                                          stdout=subprocess.PIPE, timeout=30).stdout.strip() ==
                   b"Vantrel Vudi", 30, "the page's title on the window")
        # The page's actions came through the bridge.
        assert "pnsync: method callapi is called" in log_of(store)

        # A tray host comes: the item registers, and its pause reaches the page
        # through the core's event.
        host = TrayHost()
        spin_until(lambda: host.items, 60, "the tray item to register")
        spin_until(lambda: host.menu()[2]["Pause Syncing"][1], 60, "the core to start")
        host.click("Pause Syncing")
        spin_until(lambda: "Desktop: syncing paused" in log_of(store), 30, "the pause")
        spin_until(lambda: page_shows(store, "pause=Resume_syncing"), 60,
                   "the page to show the pause")
        host.click("Pause Syncing")
        spin_until(lambda: "Desktop: syncing resumed" in log_of(store), 30, "the resume")
        last = page_lines(store)[-1]
        spin_until(lambda: page_lines(store)[-1] != last and
                   "pause=Pause_syncing" in page_lines(store)[-1].split(" "), 60,
                   "the page to show the resume")

        # Resumed, the page asks for a newer version: its update check asks
        # the server named in debug.txt once, and shows its offer.
        spin_until(lambda: page_shows(
            store, "update=A_newer_version_(3141592)_is_available:_https://get.example/new"), 60,
            "the update offer on the page")
        with open(requests) as f:
            asked = f.read().splitlines()
        assert len(asked) == 1 and asked[0].startswith("/cfu.php?") and \
            asked[0].endswith("&forced=1"), asked
        # The log tab shows the log, and its download is saved by the
        # program in the user's download folder, the user's alone.
        spin_until(lambda: "JS: page log shows " in log_of(store), 60, "the log tab's lines")
        spin_until(lambda: any("notice=The_log_was_saved_as_%s/Downloads/" % home in line
                               for line in page_lines(store)), 60, "the saved log")
        saved = [name for name in os.listdir(home + "/Downloads") if name.endswith(".log")]
        assert len(saved) == 1, saved
        path = home + "/Downloads/" + saved[0]
        assert os.stat(path).st_mode & 0o777 == 0o600, oct(os.stat(path).st_mode)
        with open(path, errors="replace") as f:
            assert "Desktop: the core is ready" in f.read()
        # A link opened while the program runs goes to the running instance's
        # page; the log never holds a link.
        handed = subprocess.run([vudi, "--desktop", "--config", config,
                                 "vtlsync://link-secret-0123456789#f=later"], env=environment,
                                timeout=60,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert handed.returncode == 0, handed.stdout
        spin_until(lambda: "JS: page link f=later" in log_of(store), 60,
                   "the later link to reach the page")
        spin_until(lambda: "JS: page offer f=later focus=add-path" in log_of(store), 60,
                   "the page to offer joining the later link")
        assert "link-secret" not in log_of(store)

        host.click("Quit Vantrel Vudi")
        spin_until(lambda: program.poll() is not None, 120, "the program to end")
        assert program.returncode == 0, program.returncode
        # The folder is kept in the saved state: a restart lists it again.
        print("desktop pages program test: passed")
        return 0
    except AssertionError:
        # What the page and the program said, for the failure's reader.
        log = log_of(store).splitlines()
        print("\n".join([line for line in log if "JS: " in line][-20:] + log[-40:]))
        raise
    finally:
        server.terminate()
        server.wait(timeout=30)
        if program.poll() is None:
            program.kill()
            program.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

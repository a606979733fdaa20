#!/usr/bin/python3
"""The desktop tasks as the desktop run of vudi reaches them (run_in_session.sh):
the tray's share entries open the file chooser (driven here with xdotool) and
share what was chosen, and files handed to the running program the way a file
manager hands them (org.freedesktop.Application.Open on the session bus)
reach the tasks: a placeholder is selected for download, one folder is
shared. Each answers its code, and the page for a refusal opens. The
configuration dialog, from the main menu and by itself for a managed agent
without configuration, writes the storage folder's "sync.conf".

Runs in a network namespace of its own (run by ctest through unshare -n)."""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_program_test import TrayHost, log_of, spin_until  # noqa: E402


def hand_over(bus, paths):
    bus.call_sync("com.vantrel.Vudi", "/com/vantrel/Vudi", "org.freedesktop.Application", "Open",
                  GLib.Variant("(asa{sv})", (["file://" + p for p in paths], {})), None,
                  Gio.DBusCallFlags.NONE, 10000, None)


def chooser_shown(title):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    return found.stdout.split()[0].decode() if found.returncode == 0 and found.stdout else ""


def choose(title, path):
    spin_until(lambda: chooser_shown(title), 60, "the chooser " + title)
    # Typed again while the chooser stays open: on a loaded machine the
    # window the previous step opened can take the focus, and the keys with
    # it, after the chooser was given it. Nothing is chosen until the
    # chooser closes, so a second typing chooses once.
    for attempt in range(3):
        window = chooser_shown(title)
        if not window:
            return
        # No window manager runs here: the chooser is given the focus directly.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], timeout=30)
        subprocess.run(["xdotool", "key", "ctrl+l", "ctrl+a"], timeout=30)
        subprocess.run(["xdotool", "type", "--delay", "20", path], timeout=60)
        # The location entry offers a completion of what was typed (a folder's
        # first subfolder) a moment later, selected: it is dropped before the
        # choice is made.
        time.sleep(1)
        subprocess.run(["xdotool", "key", "Delete", "Return"], timeout=30)
        try:
            spin_until(lambda: not chooser_shown(title), 30 if attempt < 2 else 60,
                       "the chooser to close")
            return
        except AssertionError:
            if attempt == 2:
                raise


def type_configuration(text):
    """Types `text` on the configuration dialog's last page and presses OK."""
    spin_until(lambda: chooser_shown("Choose configuration"), 60, "the dialog")
    dialog = chooser_shown("Choose configuration")
    subprocess.run(["xdotool", "windowfocus", "--sync", dialog], timeout=30)
    time.sleep(0.5)
    subprocess.run(["xdotool", "key", "ctrl+Page_Down", "ctrl+Page_Down"], timeout=30)
    time.sleep(0.5)
    subprocess.run(["xdotool", "key", "Tab"], timeout=30)
    subprocess.run(["xdotool", "type", "--delay", "10", text], timeout=60)
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", dialog],
                              stdout=subprocess.PIPE, timeout=30).stdout.decode()
    place = dict(line.split("=", 1) for line in geometry.split())
    # OK is the last button of the bottom row.
    x = int(place["X"]) + int(place["WIDTH"]) - 25
    y = int(place["Y"]) + int(place["HEIGHT"]) - 17
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"],
                   timeout=30)


def clipboard_text():
    """The clipboard's text, "" while no one holds it (or its holder is slow
    to answer)."""
    try:
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], timeout=10,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    except subprocess.TimeoutExpired:
        return ""


def answered(store, pattern):
    found = re.findall(pattern, log_of(store))
    return int(found[-1]) if found else None


def main():
    vudi = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vudi-tasks-")
    store = root + "/store"
    os.makedirs(store)
    folder = root + "/photos"
    os.makedirs(folder)
    with open(folder + "/a.txt", "w") as f:
        f.write("a file\n")
    elsewhere = root + "/elsewhere"
    os.makedirs(elsewhere)
    placeholder = root + "/b.txt.vtls"
    with open(placeholder, "w") as f:
        f.write("")
    inside = folder + "/a.txt.vtls"
    config = root + "/sync.conf"
    with open(config, "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": store, "use_upnp": False,
                   "listening_port": 0, "device_name": "desk",
                   "shared_folders": [{"secret": "A" + base64.b32encode(os.urandom(20)).decode(),
                                       "dir": folder, "use_relay_server": False,
                                       "use_tracker": False, "search_lan": False}]}, f)
    host = TrayHost()
    program = subprocess.Popen([vudi, "--desktop", "--config", config],
                               stdout=open(root + "/out.txt", "wb"), stderr=subprocess.STDOUT)
    try:
        spin_until(lambda: "Desktop: the core is ready" in log_of(store), 120, "the core")
        spin_until(lambda: host.items, 120, "the tray item to register")
        spin_until(lambda: host.menu()[2]["Share Folder..."][1], 60, "the share entries")

        # The synced folder, shared from the tray: its share page opens.
        host.click("Share Folder...")
        # A folder typed with its ending slash is chosen, not opened.
        choose("Share Folder", folder + "/")
        spin_until(lambda: answered(store, r"sharing a folder answered (\d+)") is not None, 60,
                   "the folder's share")
        assert answered(store, r"sharing a folder answered (\d+)") == 0, log_of(store)[-3000:]
        spin_until(lambda: "Desktop: the share page of folder " in log_of(store), 30,
                   "the share page")

        # Files shared from the tray become a share-files job and its link
        # on the clipboard, or the jobs' refusal with its code.
        host.click("Share Files...")
        choose("Share Files", folder + "/a.txt")
        pattern = r"sharing 1 file\(s\) answered (\d+)"
        spin_until(lambda: answered(store, pattern) is not None, 60, "the files' share")
        code = answered(store, pattern)
        if code == 0:
            # The link reaches the clipboard from the program's main loop
            # once it is idle, after the answer: what is checked is the
            # clipboard itself, and then the line the copy logs.
            spin_until(lambda: "#f=" in clipboard_text(), 120, "the link on the clipboard")
            spin_until(lambda: "characters copied to the clipboard" in log_of(store), 30,
                       "the link's copy logged")
            link = clipboard_text()
            assert "#f=" in link, link
            assert link not in log_of(store)
        else:
            assert "Can't create master share job. Error %d" % code in log_of(store)

        # Handed over by a file manager: a placeholder outside every folder
        # is no synced entry (410); one inside the folder stands for its
        # file, which cannot be selected there: the folder, with no peer
        # to reach, is not active (2, its page 407), or it syncs every file
        # (409). A folder that is not synced goes to the page to be added.
        with open(inside, "w") as f:
            f.write("")
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        placeholder_pattern = r"a placeholder handed over answered (\d+)"
        hand_over(bus, [placeholder])
        spin_until(lambda: answered(store, placeholder_pattern) == 410, 60, "the stray one")
        spin_until(lambda: "Desktop: the page for code 410" in log_of(store), 30, "its page")

        # Asked again until the folder's scan knows the file.
        def inside_answer():
            hand_over(bus, [inside])
            time.sleep(0.5)
            return answered(store, placeholder_pattern)
        spin_until(lambda: inside_answer() in (2, 409), 90, "the placeholder")
        code = answered(store, placeholder_pattern)
        page = 407 if code == 2 else 409
        spin_until(lambda: "Desktop: the page for code %d" % page in log_of(store), 30,
                   "its page")
        hand_over(bus, [elsewhere])
        spin_until(lambda: "Desktop: a folder to add goes to the page" in log_of(store), 60,
                   "the folder to add")
        assert os.path.exists(placeholder) and os.path.exists(folder + "/a.txt")
        assert program.poll() is None

        # The main menu's configuration item shows the configuration dialog;
        # configuration text typed on its last page becomes the storage
        # folder's "sync.conf" (the user's alone) and the program starts
        # again (the same process, started anew).
        items_before = len(host.items)
        bus.call_sync("com.vantrel.Vudi", "/com/vantrel/Vudi", "org.gtk.Actions", "Activate",
                      GLib.Variant("(sava{sv})", ("choose-config", [], {})), None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        type_configuration('{"device_name": "typed"}')
        spin_until(lambda: "a configuration was chosen; the program starts again" in
                   log_of(store), 60, "the dialog's success")
        with open(store + "/sync.conf") as f:
            assert json.load(f) == {"device_name": "typed"}
        assert oct(os.stat(store + "/sync.conf").st_mode & 0o777) == "0o600"
        assert '"typed"' not in log_of(store)
        spin_until(lambda: log_of(store).count("Desktop: the core is ready") >= 2, 120,
                   "the program's new start")
        spin_until(lambda: len(host.items) > items_before, 60, "the new start's tray item")
        spin_until(lambda: host.menu()[2]["Pause Syncing"][1], 60, "the new start's core")

        host.click("Quit Vantrel Vudi")
        spin_until(lambda: program.poll() is not None, 120, "the program to end")
        assert program.returncode == 0, program.returncode

        # A managed agent without configuration yet (a management server
        # named, no configuration file anywhere) opens the dialog by itself;
        # the configuration typed there is read by the new start, which asks
        # no more.
        agent_data = root + "/agent-data"
        os.makedirs(agent_data)
        agent_store = agent_data + "/Vantrel Vudi"
        program = subprocess.Popen([vudi, "--desktop", "--server", "127.0.0.1:9"],
                                   env=dict(os.environ, XDG_DATA_HOME=agent_data),
                                   stdout=open(root + "/agent-out.txt", "wb"),
                                   stderr=subprocess.STDOUT)
        asked = "Desktop: a managed agent without configuration; the dialog opens"
        spin_until(lambda: asked in log_of(agent_store), 120, "the agent's dialog")
        type_configuration('{"device_name": "agent", "agree_to_EULA": "yes", "use_upnp": false, '
                           '"listening_port": 0}')
        spin_until(lambda: "a configuration was chosen; the program starts again" in
                   log_of(agent_store), 60, "the agent dialog's success")
        with open(agent_store + "/sync.conf") as f:
            assert json.load(f)["device_name"] == "agent"
        spin_until(lambda: log_of(agent_store).count("Desktop: the core is ready") >= 2, 120,
                   "the agent's new start")
        time.sleep(2)
        assert log_of(agent_store).count(asked) == 1, log_of(agent_store)[-3000:]
        assert not chooser_shown("Choose configuration")
        program.terminate()
        program.wait(timeout=120)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait(timeout=60)
        if os.environ.get("VUDI_KEEP_TEST_FILES") is None:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("kept", root)
    print("desktop tasks program test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

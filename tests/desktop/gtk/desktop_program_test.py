#!/usr/bin/python3
"""The desktop run of vudi in a session of its own (run_in_session.sh): this
test plays the tray host (it owns the StatusNotifierWatcher name and reads the
item's icon and menu over D-Bus), pauses and resumes from the tray menu, sees a
second start bring the first forward, and quits from the tray: the core stops
first, saves its state and the program exits 0.

Runs in a network namespace of its own (no folder, tracker, relay, LAN search
or port mapping can reach anything); answers 77 when it cannot make one."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""


class TrayHost:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object("/StatusNotifierWatcher", info, self.on_call, self.on_get, None)
        Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher",
                                       Gio.BusNameOwnerFlags.NONE, None, None)

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            name = params.unpack()[0]
            # An item names its object path, or its bus name.
            if name.startswith("/"):
                self.items.append((sender, name))
            else:
                self.items.append((name, "/StatusNotifierItem"))
        invocation.return_value(None)

    def on_get(self, connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s + p for s, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def item_property(self, name):
        service, path = self.items[-1]
        reply = self.bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                   None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def menu(self):
        service, _ = self.items[-1]
        path = self.item_property("Menu")
        reply = self.bus.call_sync(service, path, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        _, layout = reply.unpack()
        items = {}
        for child in layout[2]:
            item_id, props, _ = child
            if "label" in props:
                items[props["label"].replace("_", "")] = (item_id, props.get("enabled", True),
                                                          props.get("toggle-state", 0),
                                                          props.get("visible", True))
        return service, path, items

    def about_to_show(self):
        service, _ = self.items[-1]
        path = self.item_property("Menu")
        self.bus.call_sync(service, path, "com.canonical.dbusmenu", "AboutToShow",
                           GLib.Variant("(i)", (0,)), None, Gio.DBusCallFlags.NONE, 5000, None)

    def click(self, label):
        service, path, items = self.menu()
        assert label in items, "no menu item %r in %r" % (label, sorted(items))
        self.bus.call_sync(service, path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (items[label][0], "clicked",
                                                   GLib.Variant("i", 0), 0)),
                           None, Gio.DBusCallFlags.NONE, 5000, None)


def spin_until(done, seconds, what):
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        if done():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def window_shown():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Vudi$"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    return found.returncode == 0 and found.stdout.strip() != b""


def log_of(store):
    try:
        with open(store + "/sync.log", "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def main():
    vudi = sys.argv[1]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else ""
    root = tempfile.mkdtemp(prefix="vudi-desktop-")
    store = root + "/store"
    os.makedirs(store)
    folder = root + "/photos"
    os.makedirs(folder)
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
        spin_until(lambda: host.item_property("IconName") == "tray_default", 30,
                   "the idle icon")
        assert host.item_property("IconThemePath").endswith("/icons")
        _, _, items = host.menu()
        for label in ("Open Vantrel Vudi", "Pause Syncing", "Help Center", "Quit Vantrel Vudi"):
            assert label in items, "menu %r lacks %r" % (sorted(items), label)
        # Without Shift the debug switch is hidden.
        debug = [label for label in items if "Debug Logging" in label]
        assert debug and not items[debug[0]][3], items
        spin_until(lambda: host.menu()[2]["Pause Syncing"][1], 60, "the core to start")
        # Opened with Shift held, the menu shows the debug switch.
        subprocess.run(["xdotool", "keydown", "shift"], timeout=30)
        try:
            host.about_to_show()
            spin_until(lambda: host.menu()[2][debug[0]][3], 30, "the debug switch with Shift")
        finally:
            subprocess.run(["xdotool", "keyup", "shift"], timeout=30)
        host.about_to_show()
        spin_until(lambda: not host.menu()[2][debug[0]][3], 30, "the debug switch to hide")

        host.click("Pause Syncing")
        spin_until(lambda: "Desktop: syncing paused" in log_of(store), 30, "the pause")
        spin_until(lambda: host.menu()[2]["Pause Syncing"][2] == 1, 30, "the check mark")
        spin_until(lambda: host.item_property("IconName") == "tray_paused", 30,
                   "the paused icon")
        host.click("Pause Syncing")
        spin_until(lambda: "Desktop: syncing resumed" in log_of(store), 30, "the resume")
        spin_until(lambda: host.item_property("IconName") == "tray_default", 30,
                   "the icon after the resume")

        # A second start hands over to the first and leaves at once.
        second = subprocess.run([vudi, "--desktop", "--config", config], timeout=60,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert second.returncode == 0, second.stdout
        spin_until(lambda: "Desktop: brought forward by another start" in log_of(store), 30,
                   "the first to come forward")
        spin_until(window_shown, 30, "the main window")
        # The window's pages keep their local storage in the storage folder.
        spin_until(lambda: os.path.isdir(store + "/wstorage"), 30, "the pages' storage")
        # The window the second start brought, for the README; nothing is
        # checked by its pixels.
        if screenshot:
            time.sleep(2)
            try:
                subprocess.run(["import", "-window", "root", screenshot], timeout=30)
            except FileNotFoundError:
                print("no screenshot: imagemagick's import is not installed")

        # A link opened through the desktop entry reaches the running
        # instance; the log names no link (links carry secrets).
        applications = os.environ["XDG_DATA_HOME"] + "/applications"
        os.makedirs(applications, exist_ok=True)
        source = os.path.dirname(os.path.abspath(__file__)) + "/../../../sync/desktop/vudi.desktop"
        with open(source) as f:
            entry = f.read().replace("Exec=vudi --desktop %u",
                                     "Exec=%s --desktop --config %s %%u" % (vudi, config))
        with open(applications + "/vudi.desktop", "w") as f:
            f.write(entry)
        with open(os.environ["XDG_CONFIG_HOME"] + "/mimeapps.list", "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/vtlsync=vudi.desktop\n")
        link = "vtlsync://link-secret-0123456789#f=photos"
        opened = subprocess.run(["gio", "open", link], timeout=60, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        assert opened.returncode == 0, opened.stdout
        spin_until(lambda: "Desktop: 1 link(s) or file(s) handed over" in log_of(store), 60,
                   "the link to reach the running instance")
        assert "link-secret" not in log_of(store)

        host.click("Quit Vantrel Vudi")
        spin_until(lambda: program.poll() is not None, 120, "the program to end")
        assert program.returncode == 0, program.returncode
        log = log_of(store)
        assert "Desktop: quit from the tray" in log
        assert "Shutdown. Saving config sync.dat" in log, log[-2000:]
        assert log.index("Shutdown. Saving config sync.dat") < log.index(
            "Desktop: the core stopped, leaving with 0")
        assert os.path.exists(store + "/sync.dat")
        print("desktop program test: passed")
        return 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


if __name__ == "__main__":
    sys.exit(main())

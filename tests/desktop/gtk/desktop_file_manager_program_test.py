#!/usr/bin/python3
"""The desktop run of vudi and a file-manager extension played by this test on
the session bus (run_in_session.sh): the program pings, tells the synced
folders with their rights, answers the extension's watch list with each item's
state, acts on a command only for paths inside a synced folder, and gives the
synced folder its custom icon through GVfs's metadata daemon (started here,
since the test's session bus starts no service by itself).

Runs in a network namespace of its own (run by ctest through unshare -n)."""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_program_test import log_of, spin_until  # noqa: E402

PREFIX = "com.vantrel.Vudi."
INTERFACE = "com.vantrel.Vudi.finderextension"
SUITE = "group.com.vantrel.Vudi"


class Extension:
    def __init__(self, suite):
        self.suite = suite
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.heard = []
        self.bus.signal_subscribe(None, INTERFACE, None, "/com/vantrel/Vudi/finderextension",
                                  None, Gio.DBusSignalFlags.NONE, self.on_signal)

    def on_signal(self, _bus, _sender, _path, _interface, member, _params):
        self.heard.append(member)

    def payload(self, member):
        try:
            with open(self.suite) as f:
                return json.load(f).get(PREFIX + member)
        except (OSError, ValueError):
            return None

    def send(self, member, value, arguments=None):
        # A writer holds the lock beside the shared file while it reads,
        # merges and replaces it, as the program does.
        lock = os.open(self.suite + ".lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            data = {}
            try:
                with open(self.suite) as f:
                    data = json.load(f)
            except (OSError, ValueError):
                pass
            data[PREFIX + member] = value
            with open(self.suite + ".ext", "w") as f:
                json.dump(data, f)
            os.chmod(self.suite + ".ext", 0o600)
            os.rename(self.suite + ".ext", self.suite)
        finally:
            os.close(lock)
        self.bus.emit_signal(None, "/extension", INTERFACE, member, arguments)
        self.bus.flush_sync(None)


def custom_icon(path):
    out = subprocess.run(["gio", "info", "-a", "metadata::custom-icon", path],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    for line in out.stdout.decode().splitlines():
        if "metadata::custom-icon:" in line:
            return line.split(":", 1)[1].strip().split(" ", 1)[-1]
    return ""


def name_owned(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", name],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    return b"true" in out.stdout


def start_daemon(path, name):
    """Starts the daemon unless its name is owned already (a second one only
    complains that it cannot take the name); the process started, or None."""
    if name_owned(name):
        return None
    daemon = subprocess.Popen([path])
    spin_until(lambda: name_owned(name), 30, name)
    return daemon


def main():
    vudi = sys.argv[1]
    if not os.access("/usr/libexec/gvfsd-metadata", os.X_OK):
        print("skipped: gvfs-daemons is not installed")
        return 77
    # GIO keeps metadata through GVfs's main daemon and its metadata daemon;
    # the session started them where it could.
    daemons = [start_daemon("/usr/libexec/gvfsd", "org.gtk.vfs.Daemon"),
               start_daemon("/usr/libexec/gvfsd-metadata", "org.gtk.vfs.Metadata")]
    root = tempfile.mkdtemp(prefix="vudi-fm-")
    # Without GVfs's GIO module, GIO refuses every metadata attribute and no
    # icon could ever come: say so rather than wait for one.
    probe = subprocess.run(["gio", "set", "-t", "string", root, "metadata::fm-probe", "x"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if probe.returncode != 0:
        shutil.rmtree(root, ignore_errors=True)
        print("GIO keeps no metadata here (%s): GVfs's GIO module (package gvfs) is missing"
              % probe.stdout.decode(errors="replace").strip())
        return 1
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
                   "shared_folders": [{"secret": "A" + base64.b32encode(os.urandom(20)).decode(),
                                       "dir": folder, "use_relay_server": False,
                                       "use_tracker": False, "search_lan": False}]}, f)
    # The refusals are log lines of the file system's category.
    with open(store + "/debug.txt", "w") as f:
        f.write('{"log_mask": "BFFFFFFF"}')
    extension = Extension(store + "/" + SUITE)
    program = subprocess.Popen([vudi, "--desktop", "--config", config],
                               stdout=open(root + "/out.txt", "wb"), stderr=subprocess.STDOUT)
    try:
        spin_until(lambda: "Desktop: the file manager link is on the session bus" in
                   log_of(store), 120, "the link")
        spin_until(lambda: "FeOnSyncPingAliveNotifiaction" in extension.heard, 30, "the ping")
        spin_until(lambda: "FeOnSyncFoldersChangedNotification" in extension.heard, 30,
                   "the folder list")
        folders = extension.payload("FeOnSyncFoldersChangedNotification")
        assert folders and folder in folders, folders
        assert folders[folder][PREFIX + "FeIsReadWriteKeyName"] is True, folders
        assert folders[folder][PREFIX + "FeIsSelectiveKeyName"] is False, folders
        assert oct(os.stat(extension.suite).st_mode & 0o777) == "0o600"

        # The folder gets its read-write icon.
        spin_until(lambda: custom_icon(folder).endswith("/icons/RW_folder.png"), 60,
                   "the folder's icon")

        # The watch list: the file, once the scan knows it, is present (102).
        def statuses():
            extension.send("FeOnExtFilesChangedNotification",
                           ["file://" + folder + "/a.txt", "file:///etc/passwd"])
            time.sleep(0.5)
            return extension.payload("FeOnSyncUpdateStatusesNotification") or {}
        spin_until(lambda: statuses().get(folder + "/a.txt") == 102, 90, "the file's status")
        assert "/etc/passwd" not in statuses()

        # Commands: wrong argument types are only a signal; a path outside
        # every folder is refused with its code; nothing is removed.
        extension.send("FeOnExtToRemoveNotification", ["/etc/hostname", folder + "/../x"],
                       GLib.Variant("(i)", (7,)))
        extension.send("FeOnExtToStopNotification", {"not": "a list"})
        spin_until(lambda: 'RemoveSyncFile: Unable to find entry for path "/etc/hostname" '
                   'error 404' in log_of(store), 30, "the refused removal")
        assert os.path.exists("/etc/hostname")
        assert os.path.exists(folder + "/a.txt")

        # The extension answers: it counts as alive (nothing to see but no
        # harm); the program goes on answering watch lists.
        extension.send("FeOnExtPingAliveNotifiaction", None)
        assert program.poll() is None
        failed = [line for line in log_of(store).splitlines() if "assert failed" in line]
        assert not failed, failed
        program.terminate()
        program.wait(timeout=120)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait(timeout=60)
        for daemon in daemons:
            if daemon is not None:
                daemon.terminate()
                daemon.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

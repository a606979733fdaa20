#!/usr/bin/python3
"""The interface's windows of their own: an action's error opens the "error"
window (once, however often it is asked), with the size config.json gives it,
showing the code's text and the folder and file as text (markup stays
text); its Close button closes that window alone, and the program goes on.

The program is the desktop run as `vudi --desktop` makes it, with a step of
its own that asks for the window as the desktop actions do
(tests/desktop/gtk/driver/desktop_step_driver.cc). Runs in a network
namespace of its own (run by ctest through unshare -n)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_program_test import log_of, spin_until  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = os.path.normpath(HERE + "/../../../sync/gui/html")


def windows_named(name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    return found.stdout.split()


def main():
    driver = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vudi-windows-")
    store = root + "/store"
    os.makedirs(store)
    pages = root + "/pages"
    shutil.copytree(PAGES, pages)
    shutil.copy(HERE + "/window_probe/probe.js", pages + "/probe.js")
    with open(pages + "/index.html") as f:
        page = f.read()
    assert '<script src="app.js"></script>' in page
    with open(pages + "/index.html", "w") as f:
        f.write(page.replace('<script src="app.js"></script>',
                             '<script src="app.js"></script>\n<script src="probe.js"></script>'))
    config = root + "/sync.conf"
    with open(config, "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": store, "use_upnp": False,
                   "listening_port": 0, "device_name": "desk",
                   "webui": {"listen": "127.0.0.1:0"}}, f)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    file_name = '<b>x</b> "q".txt'
    out = root + "/out.txt"
    program = subprocess.Popen([driver, "--driver-step", "windows", "--driver-folder",
                                root + "/photos", "--driver-file", file_name, "--desktop",
                                "--config", config, "--uipath", pages],
                               env=dict(os.environ, HOME=root), stdout=open(out, "wb"),
                               stderr=subprocess.STDOUT)
    try:
        # Once the core runs, what the driver says goes to the log.
        spin_until(lambda: "asked for the error window twice" in log_of(store), 120,
                   "the error window's request")
        spin_until(lambda: "JS: page route " in log_of(store), 90, "the error window's page")
        line = [l for l in log_of(store).splitlines() if "JS: page route " in l][-1]
        expected = ("page route text=No device that has this file is online now. | Folder: "
                    "%s/photos | File: %s | markup=false focus=route-close main=false"
                    % (root, file_name))
        assert line.endswith(expected), line
        assert log_of(store).count('Desktop: the window "error" opened') == 1, log_of(store)
        spin_until(lambda: windows_named("^route-error-shown$"), 30, "the error window's title")
        window = windows_named("^route-error-shown$")[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", window],
                                  stdout=subprocess.PIPE, timeout=30).stdout.decode()
        assert "Geometry: 480x240" in geometry, geometry
        # The main window is a window of its own beside it (it may map after the error window).
        spin_until(lambda: windows_named("^Vantrel Vudi$"), 30, "the main window")
        # Its Close button, which has the focus, closes it.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], timeout=30)
        subprocess.run(["xdotool", "key", "Return"], timeout=30)
        spin_until(lambda: not windows_named("^route-error-shown$"), 30,
                   "the error window to close")
        assert windows_named("^Vantrel Vudi$"), "the main window went too"
        assert program.poll() is None, "the program ended"
        program.terminate()
        program.wait(timeout=120)
        assert program.returncode == 0, program.returncode
        print("desktop windows program test: passed")
        return 0
    except AssertionError:
        print("\n".join(log_of(store).splitlines()[-40:]))
        raise
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

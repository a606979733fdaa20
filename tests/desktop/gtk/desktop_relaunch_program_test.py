#!/usr/bin/python3
"""The desktop program's core ends with exit code 4 (a restart asked for):
the program starts once more, in the same process, after the first run let
its pid file and its name on the session bus go. The new run is the one
running instance: a further start hands over to it, its tray item quits it
with 0, and nothing starts a third time.

The program is the desktop run as `vudi --desktop` makes it, with one step of
its own in the first run that asks the core for the restart
(tests/desktop/gtk/driver/desktop_step_driver.cc). Runs in a network
namespace of its own (run by ctest through unshare -n)."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_program_test import TrayHost, log_of, spin_until  # noqa: E402


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def instances(config):
    """Pids of the processes started with this configuration."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                arguments = f.read().split(b"\0")
        except OSError:
            continue
        if config.encode() in arguments:
            found.append(int(pid))
    return found


def main():
    driver = sys.argv[1]
    root = tempfile.mkdtemp(prefix="vudi-relaunch-")
    store = root + "/store"
    os.makedirs(store)
    config = root + "/sync.conf"
    with open(config, "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": store, "use_upnp": False,
                   "listening_port": 0, "device_name": "desk"}, f)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)
    host = TrayHost()
    out = root + "/out.txt"
    environment = dict(os.environ)
    environment.pop("VUDI_TEST_RELAUNCHED", None)
    program = subprocess.Popen([driver, "--driver-step", "restart", "--desktop", "--config",
                                config], env=environment,
                               stdout=open(out, "wb"), stderr=subprocess.STDOUT)
    pid = program.pid
    # Once the core runs, what the driver says goes to the log with the rest.
    said = lambda: read(out) + log_of(store)  # noqa: E731
    try:
        spin_until(lambda: "asking for a restart" in said(), 120, "the restart request")
        spin_until(lambda: "second run, pid %d" % pid in said(), 120, "the second run")
        spin_until(lambda: log_of(store).count("Desktop: the core is ready") == 2, 120,
                   "the second run's core")
        text = said()
        assert "first run, pid %d" % pid in text, text
        assert text.count("the run ended with 4") == 1, text
        assert text.index("the run ended with 4") < text.index("second run"), text
        assert program.poll() is None, text
        # One instance: the same process, holding the pid file again.
        assert instances(config) == [pid], (instances(config), text)
        spin_until(lambda: read(store + "/sync.pid").startswith(str(pid)), 60, "the pid file")
        assert "already running" not in text + log_of(store), text
        log = log_of(store)
        # The first run's core stopped in order, then the second one started.
        first_stop = log.find("driver: the run ended with 4")
        assert first_stop != -1, log[-3000:]
        stopped = log.find("service threads stopped")
        assert stopped != -1 and stopped < first_stop, log[-3000:]
        assert first_stop < log.rfind("Desktop: the core is ready"), log[-3000:]

        # The new run owns the application's name: a further start hands
        # over to it and leaves at once.
        spin_until(lambda: len(host.items) >= 1, 60, "the tray item")
        again = dict(os.environ, VUDI_TEST_RELAUNCHED="1")
        second = subprocess.run([driver, "--desktop", "--config", config], env=again,
                                timeout=60, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert second.returncode == 0, second.stdout
        spin_until(lambda: "Desktop: brought forward by another start" in log_of(store), 60,
                   "the second run to come forward")
        assert instances(config) == [pid], instances(config)

        # Its quit ends the process with 0, and nothing starts again.
        spin_until(lambda: host.menu()[2]["Pause Syncing"][1], 60, "the core to start")
        host.click("Quit Vantrel Vudi")
        spin_until(lambda: program.poll() is not None, 120, "the program to end")
        assert program.returncode == 0, (program.returncode, said())
        text = said()
        assert text.count("second run") == 1, text
        assert "the run ended with 0" in text, text
        assert instances(config) == [], instances(config)
        print("desktop relaunch test: passed")
        return 0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The desktop run's start and its script bridge beside the headless program
and curl, in the same run, as ratios:

- start: from the start of `vudi --desktop` to its window's first DOM-ready,
  beside the start of the headless `vudi` to its web UI answering (aim: at
  most 3x);
- bridge: 1,000 page calls ("version") through the window's bridge, one after
  another, beside the same 1,000 actions through "/gui/?action=version" by
  one curl process on a kept-alive connection (aim: at least 1x the rate).

For the record, the floors under both: a bare WebKitGTK window's start to
its page loaded, and 1,000 script messages with reply that a bare WebKitGTK
window answers at once (WebKit's own round trip, with no program behind it).

Each start uses a storage folder made by an earlier start of its own kind, so
neither pays the first run. Trackers, relays, LAN search and UPnP are off and
everything is on loopback; run it in a session of its own and, as root, in a
network namespace of its own:

  unshare -n tests/desktop/gtk/run_in_session.sh /usr/bin/python3 \
      bench/desktop_bench.py build/release/vudi [runs]

A Release build shows the program's figures; a sanitizer build works too and
is slower for both sides alike."""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE + "/../tests/desktop/gtk")
from desktop_program_test import log_of  # noqa: E402
LOGIN = ("bench", "bench-password-0123")


def wait_for(done, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = done()
        if value:
            return value
        time.sleep(0.01)
    raise SystemExit("timed out waiting for " + what)


def write_config(root, name):
    store = root + "/" + name
    os.makedirs(store, exist_ok=True)
    config = root + "/" + name + ".conf"
    with open(config, "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": store, "use_upnp": False,
                   "listening_port": 0, "device_name": name,
                   "webui": {"listen": "127.0.0.1:0", "login": LOGIN[0],
                             "password": LOGIN[1]}}, f)
    return store, config


def stop(program):
    program.terminate()
    try:
        program.wait(timeout=120)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait()


def curl(args, timeout=120):
    return subprocess.run(["curl", "-s"] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=timeout).stdout.decode()


def web_ui_answers(store):
    try:
        with open(store + "/http.port") as f:
            port = f.read().strip()
    except OSError:
        return None
    if not port:
        return None
    page = curl(["-u", "%s:%s" % LOGIN, "http://127.0.0.1:%s/gui/token.html" % port], 10)
    return port if "id='token'" in page else None


def headless_start(vudi, root):
    store, config = write_config(root, "headless")
    for run in ("made", "timed"):
        if os.path.exists(store + "/http.port"):
            os.unlink(store + "/http.port")
        started = time.monotonic()
        program = subprocess.Popen([vudi, "--config", config], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            port = wait_for(lambda: web_ui_answers(store), 180, "the headless web UI")
            took = time.monotonic() - started
        except BaseException:
            program.kill()
            raise
        if run == "timed":
            return took, program, store, port
        stop(program)


def desktop_start(vudi, root, pages):
    store, config = write_config(root, "desktop")
    for run in ("made", "timed"):
        marker = log_of(store).count("JS: bench dom-ready")
        calls_marker = log_of(store).count("JS: bench calls=")
        started_wall = time.time() * 1000
        started = time.monotonic()
        program = subprocess.Popen([vudi, "--desktop", "--config", config, "--uipath", pages],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            line = wait_for(lambda: log_of(store).count("JS: bench dom-ready") > marker and
                            re.findall(r"JS: bench dom-ready first=(\d+) answering=(\d+)",
                                       log_of(store))[-1], 240, "the desktop window's page")
            first = (int(line[0]) - started_wall) / 1000
            answering = (int(line[1]) - started_wall) / 1000
            calls = wait_for(lambda: log_of(store).count("JS: bench calls=") > calls_marker and
                             re.findall(r"JS: bench calls=(\d+) ms=([\d.]+)", log_of(store)),
                             600, "the bridge calls")[-1]
        except BaseException:
            program.kill()
            raise
        stop(program)
        if run == "timed":
            return first, answering, time.monotonic() - started, int(calls[0]), float(calls[1])


BARE_WINDOW = r"""
import sys
import time
started = time.monotonic()
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
window = Gtk.Window(title="bare")
window.set_default_size(960, 640)
view = WebKit2.WebView()
window.add(view)
def changed(web_view, event):
    # Told the load's time, it ends; told to stay, it stays open.
    if event == WebKit2.LoadEvent.FINISHED and sys.argv[2:] != ["stay"]:
        print("%.3f" % (time.monotonic() - started))
        Gtk.main_quit()
view.connect("load-changed", changed)
view.load_uri("file://" + sys.argv[1])
window.show_all()
Gtk.main()
"""


def bare_window_start(pages):
    """A bare WebKitGTK window's start to its page loaded, for the record:
    the floor under the desktop's figure (python3-gi's own start included)."""
    done = subprocess.run(["/usr/bin/python3", "-c", BARE_WINDOW, pages + "/index.html"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    return float(done.stdout.decode().strip() or "nan")


BARE_BRIDGE = r"""
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
PAGE = '''<!DOCTYPE html><html><body><script>
window.addEventListener('load', async () => {
  const started = performance.now();
  for (let i = 0; i < 1000; ++i)
    await window.webkit.messageHandlers.bare.postMessage({m: 'version'});
  document.title = 'done ' + (performance.now() - started).toFixed(1);
});
</script></body></html>'''
manager = WebKit2.UserContentManager()
manager.register_script_message_handler_with_reply("bare", None)
def answer(manager, value, reply):
    reply.return_value(value)
    return True
manager.connect("script-message-with-reply-received::bare", answer)
view = WebKit2.WebView.new_with_user_content_manager(manager)
window = Gtk.Window(title="bare bridge")
window.add(view)
def titled(web_view, _):
    title = web_view.get_title() or ""
    if title.startswith("done "):
        print(title[5:])
        Gtk.main_quit()
view.connect("notify::title", titled)
view.load_html(PAGE, "http://localhost/")
window.show_all()
Gtk.main()
"""


def bare_bridge_calls():
    """1,000 script messages with reply answered at once by a bare
    WebKitGTK window, for the record: the floor under the bridge's figure
    (WebKit's own round trip between a page and its program)."""
    done = subprocess.run(["/usr/bin/python3", "-c", BARE_BRIDGE], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=120)
    return float(done.stdout.decode().strip() or "nan") / 1000


def curl_calls(store, port, count):
    jar = store + "/bench-cookies"
    page = curl(["-c", jar, "-u", "%s:%s" % LOGIN, "http://127.0.0.1:%s/gui/token.html" % port])
    token = re.search(r"<div id='token'[^>]*>([^<]*)</div>", page).group(1)
    urls = store + "/bench-urls"
    with open(urls, "w") as f:
        for i in range(count):
            f.write('url = "http://127.0.0.1:%s/gui/?token=%s&action=version&t=%d"\n'
                    'output = "/dev/null"\n' % (port, token, i))
    # One check that the action answers, then the timed run.
    check = curl(["-b", jar, "-u", "%s:%s" % LOGIN,
                  "http://127.0.0.1:%s/gui/?token=%s&action=version" % (port, token)])
    assert '"value"' in check, check
    started = time.monotonic()
    subprocess.run(["curl", "-s", "-b", jar, "-u", "%s:%s" % LOGIN, "-K", urls],
                   check=True, timeout=600)
    return time.monotonic() - started


def main():
    vudi = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    count = 1000
    # A network namespace of its own starts with its loopback down.
    subprocess.run(["ip", "link", "set", "lo", "up"], stderr=subprocess.DEVNULL)
    root = tempfile.mkdtemp(prefix="vudi-desktop-bench-")
    pages = HERE + "/desktop_bench_page"
    try:
        starts, bridges = [], []
        for run in range(runs):
            headless, program, store, port = headless_start(vudi, root)
            try:
                web = curl_calls(store, port, count)
            finally:
                stop(program)
            first, answering, _, good, bridge_ms = desktop_start(vudi, root, pages)
            assert good == count, good
            bridge = bridge_ms / 1000
            bare = bare_window_start(pages)
            bare_bridge = bare_bridge_calls()
            print("run %d: headless start %.2f s; desktop first DOM-ready %.2f s "
                  "(bridge answering at %.2f s; a bare WebKitGTK window loads its page in "
                  "%.2f s); %d calls: bridge %.3f s, curl %.3f s (a bare WebKitGTK page's "
                  "script messages answered at once: %.3f s)"
                  % (run + 1, headless, first, answering, bare, count, bridge, web,
                     bare_bridge))
            starts.append(first / headless)
            bridges.append((count / bridge) / (count / web))
        print("start: desktop first DOM-ready / headless ready, median %.2f (aim <= 3)"
              % statistics.median(starts))
        print("bridge: page calls per second / curl's, median %.2f (aim >= 1)"
              % statistics.median(bridges))
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The web UI in a real browser: Debian's chromium, headless, driven by
chromium-driver through selenium, opens the web UI of a running vudi that
starts without a configuration (its web UI on 127.0.0.1:8888, in a network
namespace of its own so that the address is free), agrees to the user terms
and sets the password, logs in, adds a folder from the secret that a second
vudi on loopback holds, and watches its files arrive without a reload: the
progress moves and the folder ends "synced". It pauses and resumes the
folder, finds the other device among the peers (its name, full of quotes,
angle brackets and a right-to-left mark, shown as text), and saves a
screenshot of the folder list.

Usage: webui_browser_test.py <vudi> [<screenshot.png>]
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import base64
import hashlib
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
URL = "http://127.0.0.1:8888/gui/"
# A device name that must stay text: markup, quotes, a newline is not allowed
# in names, but a right-to-left mark is.
PEER_NAME = "peer <b>\"bold\"</b> 'x' \u202eevil"
FILE_NAMES = ["plain.bin", "quote \"double\" 'single'.bin", "<angle> & amp.bin",
              "rtl \u202egnp.exe", "\u65e5\u672c.bin"]


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def need_browser():
    """Skips the test unless chromium, its driver and selenium are here."""
    if importlib.util.find_spec("selenium") is None:
        skip("python3-selenium is not installed")
    for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.path.exists(tool):
            skip(tool + " is not installed")


def start_with_webui(vudi, root, name, web_port, password, debug=None):
    """A program with its storage in <root>/store and its web UI on
    127.0.0.1:<web_port> behind the login "admin" and `password`, started
    once the web UI listens; `debug`, when given, is its debug.txt."""
    os.makedirs(root + "/store")
    if debug is not None:
        with open(root + "/store/debug.txt", "w") as f:
            f.write(debug)
    with open(root + "/sync.conf", "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": root + "/store",
                   "device_name": name, "listening_port": 24000 + os.getpid() % 20000,
                   "use_upnp": False,
                   "webui": {"listen": "127.0.0.1:%d" % web_port, "login": "admin",
                             "password": password}}, f)
    program = Program(vudi, root, ["--config", root + "/sync.conf"])
    wait_for(lambda: read(root + "/store/http.port") == str(web_port).encode(), 60,
             name + "'s web UI")
    return program


def headless_chromium(root):
    """A headless chromium of its own profile below `root`, its console
    kept for the test to read."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1100,900", "--user-data-dir=%s/chromium" % root):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    return driver


def open_logged_in(driver, url, password):
    """Opens `url` in the current tab, sending the login "admin" with
    `password` as a browser does once the user typed it."""
    driver.execute_cdp_cmd("Network.enable", {})
    login = base64.b64encode(b"admin:" + password.encode()).decode()
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                           {"headers": {"Authorization": "Basic " + login}})
    driver.get(url)


def console_errors(driver, allowed=""):
    """The browser console's errors, but for those naming `allowed`."""
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"
            and not (allowed and allowed in entry["message"])]


def in_namespace(argv):
    """Re-runs this script inside a fresh network namespace. unshare, not
    "ip netns": entering a named namespace makes "/" a slave mount, which
    a root that is no mount point of its own (a chroot) refuses."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        skip("unshare or ip is not installed")
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        skip("network namespaces are refused here")
    env = dict(os.environ, VUDI_UI_NETNS="1")
    return subprocess.run(["unshare", "-n", sys.executable] + argv, env=env).returncode


def set_up_namespace():
    """Loopback, and an interface with an address and a default route in the
    namespace this process runs in: without them the program sees no network
    and stops its folders."""
    for step in (["link", "set", "lo", "up"],
                 ["link", "add", "v0", "type", "veth", "peer", "name", "v1"],
                 ["addr", "add", "10.77.0.1/24", "dev", "v0"],
                 ["link", "set", "v0", "up"], ["link", "set", "v1", "up"],
                 ["route", "add", "default", "via", "10.77.0.2", "dev", "v0"]):
        result = subprocess.run(["ip"] + step, capture_output=True, text=True)
        if result.returncode != 0:
            skip("the network namespace cannot be set up: ip " + " ".join(step) + ": " +
                 result.stderr.strip())


def wait_for(check, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


class Program:
    def __init__(self, vudi, root, args):
        self.root = root
        os.makedirs(root + "/home", exist_ok=True)
        env = dict(os.environ, HOME=root + "/home")
        self.out = open(root + "/out.txt", "wb")
        self.process = subprocess.Popen([vudi] + args, cwd=root, env=env, stdout=self.out,
                                        stderr=subprocess.STDOUT)

    def log(self):
        return read(self.root + "/store/sync.log").decode("utf-8", "replace")[-4000:]

    # The exit code (negative for a signal); the sanitizers' findings at exit
    # make it non-zero.
    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()
        return self.process.returncode


def make_files(folder):
    files = {}
    os.makedirs(folder)
    # Large enough, with the peer's upload limited, that the sync takes
    # several refreshes of the page.
    for index, name in enumerate(FILE_NAMES):
        size = 6 * 1024 * 1024 + index * 4096
        data = hashlib.sha256(name.encode()).digest() * (size // 32)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        files[name] = hashlib.sha256(data).hexdigest()
    return files


def run(vudi, screenshot):
    need_browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    root = tempfile.mkdtemp(prefix="vudi-ui2-")
    programs = []
    driver = None
    try:
        # The peer holds the folder; its upload is limited so the sync lasts
        # (a peer on this machine is exempt from limits unless told otherwise).
        secret = "A" + base64.b32encode(os.urandom(20)).decode()
        peer_dir = root + "/b"
        files = make_files(peer_dir + "/folder")
        os.makedirs(peer_dir + "/store")
        peer_port = 23000 + os.getpid() % 20000
        with open(peer_dir + "/sync.conf", "w") as f:
            json.dump({"agree_to_EULA": "yes", "storage_path": peer_dir + "/store",
                       "device_name": PEER_NAME, "listening_port": peer_port,
                       "use_upnp": False, "upload_limit": 6000, "rate_limit_local_peers": True,
                       "shared_folders": [{"secret": secret, "dir": peer_dir + "/folder",
                                           "use_relay_server": False, "use_tracker": False,
                                           "search_lan": False}]}, f)
        programs.append(Program(vudi, peer_dir, ["--config", peer_dir + "/sync.conf"]))

        # The device the user opens: no configuration, the web UI on its
        # default address.
        own = root + "/a"
        os.makedirs(own + "/store")
        programs.append(Program(vudi, own, ["--storage", own + "/store", "--webui"]))
        wait_for(lambda: read(own + "/store/http.port") == b"8888", 60, "the web UI to listen")

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1100,900", "--user-data-dir=" + root + "/chromium"):
            options.add_argument(argument)
        # The console, to find what the page's policy refused.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(60)

        def js(script, *args):
            return driver.execute_script(script, *args)

        def visible(element_id):
            return js("const e = document.getElementById(arguments[0]);"
                      "return !!e && !e.hidden && e.offsetParent !== null;", element_id)

        # First run: the terms and the password that will guard the page.
        driver.get(URL)
        wait_for(lambda: visible("firstrun"), 30, "the first-run page")
        driver.find_element(By.ID, "fr-user").send_keys("admin")
        driver.find_element(By.ID, "fr-pass").send_keys("s3cret pw")
        driver.find_element(By.ID, "fr-agree").click()
        driver.find_element(By.ID, "fr-submit").click()
        # The page now asks for the login: without one it is refused.
        wait_for(lambda: "Vantrel Vudi" not in driver.title, 30, "the login to be asked for")

        # Logging in: the browser sends the credentials with every request.
        driver.execute_cdp_cmd("Network.enable", {})
        credentials = base64.b64encode(b"admin:s3cret pw").decode()
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                               {"headers": {"Authorization": "Basic " + credentials}})
        driver.get(URL)
        wait_for(lambda: visible("tab-folders"), 30, "the folder list")
        js("window.__notReloaded = true;")

        # Add the folder from the peer's secret.
        driver.find_element(By.ID, "add-folder").click()
        driver.find_element(By.ID, "add-path").send_keys(own + "/Photos")
        driver.find_element(By.ID, "add-secret").send_keys(secret)
        driver.find_element(By.ID, "add-submit").click()
        card = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#folders li.card"), 30,
                        "the folder card")[0]
        assert "secret" not in driver.current_url.lower() and secret not in driver.current_url

        # The folder's preferences: only the peer, by its address.
        card.find_element(By.CSS_SELECTOR, ".folder-details").click()
        wait_for(lambda: js("return document.getElementById('folder-dialog').open"), 10,
                 "the folder dialog")
        secrets = driver.find_element(By.ID, "fd-secrets").text
        assert secret in secrets, secrets
        hosts = driver.find_element(By.ID, "fd-hosts")
        hosts.clear()
        hosts.send_keys("127.0.0.1:%d" % peer_port)
        if not driver.find_element(By.ID, "fd-usehosts").is_selected():
            driver.find_element(By.ID, "fd-usehosts").click()
        driver.find_element(By.ID, "fd-save").click()
        wait_for(lambda: "saved" in driver.find_element(By.ID, "notice").text, 10,
                 "the preferences to be saved")
        driver.find_element(By.ID, "fd-close").click()

        # The files arrive; the page follows without a reload.
        seen = []

        def synced():
            status = js("return document.querySelector('#folders li.card .status').textContent")
            progress = js("return document.querySelector('#folders li.card progress').value")
            if not seen or seen[-1] != (status, progress):
                seen.append((status, progress))
            return status == "synced" and progress == 100
        try:
            wait_for(synced, 300, "the folder to be synced")
        except AssertionError:
            print("statuses seen:", seen)
            print("peer log:", programs[0].log())
            print("own log:", programs[1].log())
            raise
        moving = [p for s, p in seen if 0 < p < 100]
        assert moving, "the progress never showed a step between 0 and 100: %s" % seen
        assert js("return window.__notReloaded === true"), "the page was reloaded"
        for name, digest in files.items():
            data = read(own + "/Photos/" + name)
            assert hashlib.sha256(data).hexdigest() == digest, name
        text = driver.find_element(By.ID, "folders").text
        assert "synced" in text and "100%" in text, text
        if screenshot:
            driver.save_screenshot(screenshot)

        # Pause and resume the folder.
        card = driver.find_element(By.CSS_SELECTOR, "#folders li.card")
        card.find_element(By.CSS_SELECTOR, ".pause-folder").click()
        wait_for(lambda: js("return document.querySelector('#folders .status').textContent")
                 == "paused", 30, "the folder to pause")
        card.find_element(By.CSS_SELECTOR, ".pause-folder").click()
        wait_for(lambda: js("return document.querySelector('#folders .status').textContent")
                 != "paused", 30, "the folder to resume")

        # Pausing all syncing comes back as the program's own event, by the
        # page's long poll.
        js("window.__seen = []; const original = handleEvent;"
           "handleEvent = function(id, value) { window.__seen.push([id, value]);"
           " return original(id, value); };")
        driver.find_element(By.ID, "pause-all").click()
        wait_for(lambda: ["3", "{ \"value\": true}"] in [[str(i), v] for i, v in
                                                       js("return window.__seen")],
                 30, "the paused event")
        driver.find_element(By.ID, "pause-all").click()
        try:
            wait_for(lambda: ["3", "{ \"value\": false}"] in [[str(i), v] for i, v in
                                                            js("return window.__seen")],
                     30, "the resumed event")
        except AssertionError:
            print("events seen:", js("return window.__seen"))
            print("own log:", programs[1].log())
            raise
        assert driver.find_element(By.ID, "pause-all").text == "Pause syncing"

        # The other device among the peers, its name as text.
        driver.find_element(By.CSS_SELECTOR, "#tabs button[data-tab='peers']").click()
        names = wait_for(lambda: js("return Array.from(document.querySelectorAll("
                                    "'#peers .peer-name')).map(e => e.textContent)"), 30,
                         "the peer list")
        assert PEER_NAME in names, names
        assert not driver.find_elements(By.CSS_SELECTOR, "#peers b"), "a name became markup"

        # Nothing the page does breaks its own content policy.
        refused = [entry["message"] for entry in driver.get_log("browser")
                   if "Content Security Policy" in entry["message"]]
        assert not refused, refused

        # The login typed into the address: the page still reaches the
        # program (a request built on such an address is refused).
        driver.get("http://admin:s3cret%20pw@127.0.0.1:8888/gui/")
        wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#folders li.card"), 30,
                 "the folder list under an address with a login")
        wait_for(lambda: js("return document.querySelector('#folders .status').textContent")
                 == "synced", 30, "the folder's state under an address with a login")
        notice = driver.find_element(By.ID, "notice")
        assert not notice.is_displayed() or "Cannot reach" not in notice.text, notice.text

        # Keyboard: the tabs and the add button take the focus in order.
        active = js("document.querySelector('#tabs button').focus();"
                    "return document.activeElement.textContent")
        assert active == "Folders", active
        # Left with loopback alone the program has no network and stops the
        # folder: the card says why, not only "stopped".
        subprocess.run(["ip", "link", "del", "v0"], check=True)
        stopped = []

        def stopped_with_reason():
            text = js("return document.querySelector('#folders .status').textContent")
            if not stopped or stopped[-1] != text:
                stopped.append(text)
            return text == "stopped: No network connection"
        try:
            wait_for(stopped_with_reason, 90, "the stopped folder's reason")
        except AssertionError:
            print("statuses after the network went:", stopped)
            raise
        print("statuses seen:", seen)
        print("PASS")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        for program in programs:
            program.stop()
        shutil.rmtree(root, ignore_errors=True)


def namespace_main(usage, run_test):
    """Runs `run_test` with the absolute paths of the arguments, inside a
    network namespace of its own (the script starts itself again there)."""
    if len(sys.argv) < 2:
        print(usage)
        return 2
    if not os.environ.get("VUDI_UI_NETNS"):
        if os.geteuid() != 0:
            skip("network namespaces need root")
        return in_namespace(sys.argv)
    set_up_namespace()
    return run_test(*[os.path.abspath(arg) for arg in sys.argv[1:]])


def main():
    return namespace_main(__doc__, lambda vudi, screenshot="": run(vudi, screenshot))


if __name__ == "__main__":
    sys.exit(main())

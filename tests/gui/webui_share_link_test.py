#!/usr/bin/python3
"""Sharing from the pages alone, in real browsers: two vudi programs on
loopback (in a network namespace of their own), each with its web UI and a
headless chromium of its own. On the first, the user adds a new folder (three
files and an empty one), sees a refused second add in the form it came from,
and makes a share link; on the second, joining with that link asks for the
user's name in the form, then adds the folder. The files arrive, both cards
count the same files, and a folder that loses its directory shows why on its
card.

Usage: webui_share_link_test.py <vudi>
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import base64
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)

LOGIN = b"admin:link pw"
CONTENT = {"one.txt": b"one", "two.txt": b"two two", "three.bin": os.urandom(70000),
           "empty.txt": b""}


class Page:
    """One browser on one program's web UI, logged in."""

    def __init__(self, webdriver, service, root, name, port):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1100,900", "--user-data-dir=%s/chromium-%s" % (root, name)):
            options.add_argument(argument)
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(60)
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {
            "Authorization": "Basic " + base64.b64encode(LOGIN).decode()}})
        self.driver.get("http://127.0.0.1:%d/gui/" % port)
        fixture.wait_for(lambda: self.visible("tab-folders"), 60, name + "'s folder list")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && !e.hidden && e.offsetParent !== null;", element_id)

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return e ? e.textContent : '';", element_id)

    def set_value(self, element_id, value):
        self.js("document.getElementById(arguments[0]).value = arguments[1];", element_id, value)

    def click(self, element_id):
        self.js("document.getElementById(arguments[0]).click();", element_id)

    def cards(self):
        return self.js("return Array.from(document.querySelectorAll('#folders li.card'))"
                       ".map(c => ({figures: c.querySelector('.figures').textContent,"
                       " errors: Array.from(c.querySelectorAll('.errors li'))"
                       ".map(e => e.textContent)}));")

    def add_folder(self, path, secret):
        if not self.visible("add-form"):
            self.click("add-folder")
        self.set_value("add-path", path)
        self.set_value("add-secret", secret)
        self.click("add-submit")

    def open_details(self):
        self.js("document.querySelector('#folders li.card .folder-details').click();")
        fixture.wait_for(lambda: self.js("return document.getElementById('folder-dialog').open"),
                         30, "the folder dialog")

    # Only the other program, by its address: no tracker, relay or LAN.
    def know_only(self, port):
        self.open_details()
        self.set_value("fd-hosts", "127.0.0.1:%d" % port)
        self.js("for (const [id, on] of [['fd-usehosts', true], ['fd-relay', false],"
                " ['fd-tracker', false], ['fd-lan', false]])"
                " document.getElementById(id).checked = on;")
        self.click("fd-save")
        fixture.wait_for(lambda: "saved" in self.text("notice"), 30, "the preferences saved")

    def quit(self):
        self.driver.quit()


def start(vudi, root, name, web_port, peer_port):
    folder = root + "/" + name
    os.makedirs(folder + "/store")
    with open(folder + "/sync.conf", "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": folder + "/store",
                   "device_name": name, "listening_port": peer_port, "use_upnp": False,
                   "webui": {"listen": "127.0.0.1:%d" % web_port, "login": "admin",
                             "password": "link pw"}}, f)
    program = fixture.Program(vudi, folder, ["--config", folder + "/sync.conf"])
    fixture.wait_for(lambda: fixture.read(folder + "/store/http.port") == str(web_port).encode(),
                     60, name + "'s web UI")
    return program


def run(vudi):
    fixture.need_browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    root = tempfile.mkdtemp(prefix="vudi-link-")
    programs = []
    pages = []
    try:
        base = 24000 + os.getpid() % 20000
        programs.append(start(vudi, root, "owner", 8888, base))
        programs.append(start(vudi, root, "guest", 8889, base + 1))
        service = Service("/usr/bin/chromedriver")
        owner = Page(webdriver, service, root, "owner", 8888)
        pages.append(owner)
        guest = Page(webdriver, service, root, "guest", 8889)
        pages.append(guest)

        shared = root + "/owner/shared"
        os.makedirs(shared)
        for name, data in CONTENT.items():
            with open(os.path.join(shared, name), "wb") as f:
                f.write(data)
        owner.add_folder(shared, "")
        fixture.wait_for(lambda: len(owner.cards()) == 1, 60, "the owner's card")
        assert not owner.visible("add-form")

        # Refused by the core (the same path again): the answer is 200 with
        # the refusal inside it; the form stays open and says why.
        owner.add_folder(shared, "")
        fixture.wait_for(lambda: owner.visible("add-error"), 30, "the refusal in the form")
        assert owner.text("add-error").startswith("Cannot add the folder: "), \
            owner.text("add-error")
        assert owner.visible("add-form")
        assert len(owner.cards()) == 1, owner.cards()
        owner.click("add-cancel")

        owner.know_only(base + 1)
        owner.set_value("fd-link-time", "604800")
        owner.click("fd-link")
        link = fixture.wait_for(lambda: owner.text("fd-link-text"), 30, "the share link")
        assert "://" in link and not link.startswith("Cannot"), link
        owner.click("fd-close")

        # Joining by the link: the guest device has no name yet.
        joined = root + "/guest/joined"
        guest.add_folder(joined, link)
        fixture.wait_for(lambda: guest.visible("add-username-row") and guest.visible("add-error"),
                         30, "the name to be asked for")
        assert guest.cards() == [], guest.cards()
        guest.set_value("add-username", "Guest User")
        guest.click("add-submit")
        try:
            fixture.wait_for(lambda: len(guest.cards()) == 1, 60, "the guest's card")
        except AssertionError:
            print("form:", guest.text("add-error"), "notice:", guest.text("notice"))
            raise
        assert not guest.visible("add-form")
        guest.know_only(base)
        guest.click("fd-close")

        try:
            fixture.wait_for(lambda: all(fixture.read(joined + "/" + n) == d and
                                         os.path.exists(joined + "/" + n)
                                         for n, d in CONTENT.items()), 120, "the files")
            # Both count the same four files, the empty one too.
            fixture.wait_for(lambda: all("4 of 4 files" in p.cards()[0]["figures"]
                                         for p in (owner, guest)), 60, "both cards at 4 of 4")
        except AssertionError:
            print("owner:", owner.cards(), "\nguest:", guest.cards())
            print("owner log:", programs[0].log())
            print("guest log:", programs[1].log())
            raise

        # The folder loses its directory: the card says so, not only the
        # banner.
        shutil.rmtree(joined)
        try:
            fixture.wait_for(lambda: guest.cards()[0]["errors"], 120, "the error on the card")
        except AssertionError:
            print("guest:", guest.cards(), "notice:", guest.text("notice"))
            print("guest log:", programs[1].log())
            raise
        print("card errors:", guest.cards()[0]["errors"])
        print("PASS")
        return 0
    finally:
        for page in pages:
            page.quit()
        for program in programs:
            program.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    return fixture.namespace_main(__doc__, run)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Sharing by a link that asks the owner first, and a folder's detail, in
real browsers driven by clicks and typing only: two vudi programs on
loopback (in a network namespace of their own), each with its web UI and a
headless chromium of its own. The owner makes a read-and-write link that
asks first; the guest (its user name full of markup, quotes and a
right-to-left mark) joins by it. The owner's header counts the access
request, its Devices tab names who asks, as text, and the owner grants it.
The files arrive; meanwhile the guest's folder detail shows the owner with
its connection (direct, TCP) and rates and the files in progress with
their own progress, live. The guest's own new file reaches the owner (the
link gave write access); a file the owner deletes is kept in the guest's
archive, whose setting and count the detail shows; the history lists what
the program recorded; the folder losing its directory shows its error in
the detail. Screenshots of the folder list and of a folder's detail are
saved for the README. The consoles hold no error.

Usage: webui_folder_detail_test.py <vudi> [<screenshot folder>]
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import hashlib
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)

PASSWORD = "detail pw"
GUEST_USER = "Guest <b>\"x\"</b> 'y' \u202eevil"
BIG = 8 * 1024 * 1024


def start(vudi, root, name, web_port, peer_port, upload_limit=None, settings=None):
    folder = root + "/" + name
    os.makedirs(folder + "/store")
    config = {"agree_to_EULA": "yes", "storage_path": folder + "/store", "device_name": name,
              "listening_port": peer_port, "use_upnp": False,
              "webui": {"listen": "127.0.0.1:%d" % web_port, "login": "admin",
                        "password": PASSWORD}}
    if upload_limit:
        # A peer on this machine is exempt from limits unless told otherwise.
        config.update({"upload_limit": upload_limit, "rate_limit_local_peers": True})
    config.update(settings or {})
    import json
    with open(folder + "/sync.conf", "w") as f:
        json.dump(config, f)
    program = fixture.Program(vudi, folder, ["--config", folder + "/sync.conf"])
    fixture.wait_for(lambda: fixture.read(folder + "/store/http.port") == str(web_port).encode(),
                     60, name + "'s web UI")
    return program


class Page:
    """One logged-in browser on one program's pages, driven as a user would."""

    def __init__(self, root, name, port):
        from selenium.webdriver.common.by import By
        self.by = By
        self.driver = fixture.headless_chromium(root + "/" + name)
        fixture.open_logged_in(self.driver, "http://127.0.0.1:%d/gui/" % port, PASSWORD)
        fixture.wait_for(lambda: self.shown("add-folder"), 60, name + "'s folder list")

    def find(self, element_id):
        return self.driver.find_element(self.by.ID, element_id)

    def shown(self, element_id):
        found = self.driver.find_elements(self.by.ID, element_id)
        return bool(found) and found[0].is_displayed()

    def text(self, element_id):
        return self.find(element_id).text

    def type_into(self, element_id, text):
        field = self.find(element_id)
        field.clear()
        field.send_keys(text)

    def cards(self):
        return self.driver.find_elements(self.by.CSS_SELECTOR, "#folders li.card")

    # Read in one step: the page rewrites live lists between two reads.
    def texts(self, selector):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0]))"
            ".filter(e => e.offsetParent !== null).map(e => e.innerText.trim());", selector)

    def add_folder(self, path, secret=""):
        if not self.shown("add-form"):
            self.find("add-folder").click()
        self.type_into("add-path", path)
        self.type_into("add-secret", secret)
        self.find("add-submit").click()

    def open_details(self):
        self.cards()[0].find_element(self.by.CSS_SELECTOR, ".folder-details").click()
        fixture.wait_for(lambda: self.shown("folder-dialog"), 30, "the folder dialog")

    # Only the other program, by its address: no tracker, relay or LAN.
    def know_only(self, port):
        self.type_into("fd-hosts", "127.0.0.1:%d" % port)
        for box, wanted in (("fd-usehosts", True), ("fd-relay", False), ("fd-tracker", False),
                            ("fd-lan", False)):
            if self.find(box).is_selected() != wanted:
                self.find(box).click()
        self.find("fd-save").click()
        fixture.wait_for(lambda: "saved" in self.text("notice"), 30, "the preferences saved")

    def console_errors(self):
        return fixture.console_errors(self.driver)

    def quit(self):
        self.driver.quit()


def make_files(folder):
    os.makedirs(folder)
    digests = {}
    for index in range(3):
        name = "big %d \u65e5.bin" % index
        data = hashlib.sha256(name.encode()).digest() * (BIG // 32)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        digests[name] = hashlib.sha256(data).hexdigest()
    with open(folder + "/gone.txt", "wb") as f:
        f.write(b"deleted by the owner, kept by the guest")
    return digests


def run(vudi, shots=""):
    fixture.need_browser()
    from selenium.webdriver.support.ui import Select

    root = tempfile.mkdtemp(prefix="vudi-detail-")
    programs = []
    pages = []
    try:
        base = 26000 + os.getpid() % 20000
        # The owner's upload is limited, so the guest sees the files move.
        programs.append(start(vudi, root, "owner", 8892, base, upload_limit=1500))
        programs.append(start(vudi, root, "guest", 8893, base + 1))
        owner = Page(root, "owner", 8892)
        pages.append(owner)
        guest = Page(root, "guest", 8893)
        pages.append(guest)

        shared = root + "/owner/shared"
        digests = make_files(shared)
        owner.add_folder(shared)
        fixture.wait_for(lambda: len(owner.cards()) == 1, 60, "the owner's card")
        owner.open_details()
        owner.know_only(base + 1)
        Select(owner.find("fd-link-access")).select_by_value("3")
        owner.find("fd-link-approval").click()
        owner.find("fd-link").click()
        link = fixture.wait_for(lambda: owner.text("fd-link-text"), 30, "the share link")
        assert "://" in link and not link.startswith("Cannot"), link
        owner.find("fd-close").click()

        joined = root + "/guest/joined"
        guest.add_folder(joined, link)
        fixture.wait_for(lambda: guest.shown("add-username-row"), 30, "the name asked for")
        guest.type_into("add-username", GUEST_USER)
        guest.find("add-submit").click()
        fixture.wait_for(lambda: len(guest.cards()) == 1, 60, "the guest's card")
        guest.open_details()
        guest.know_only(base)
        guest.find("fd-close").click()

        # The owner is asked: the header counts it, the Devices tab names who.
        try:
            fixture.wait_for(lambda: owner.shown("requests-badge"), 120, "the request's badge")
        except AssertionError:
            print("owner log:", programs[0].log(), "\nguest log:", programs[1].log())
            raise
        assert owner.text("requests-badge") == "1 access request", owner.text("requests-badge")
        assert not os.path.exists(joined + "/gone.txt"), "files came before the grant"
        owner.find("requests-badge").click()
        fixture.wait_for(lambda: owner.shown("requests-panel"), 30, "the requests")
        request = owner.texts("#requests .request-text")
        assert request == [GUEST_USER + " (127.0.0.1) asks for read and write access to "
                           "\"shared\"."], request
        assert not owner.driver.find_elements(owner.by.CSS_SELECTOR, "#requests b"), \
            "a name became markup"
        owner.driver.find_element(owner.by.CSS_SELECTOR, "#requests .grant").click()
        fixture.wait_for(lambda: not owner.shown("requests-panel"), 30, "the request answered")
        assert not owner.shown("requests-badge")

        # The guest's detail while the files move: the owner, how it is
        # connected and how fast, and each file with its own progress.
        guest.open_details()
        seen = {"peer": [], "queue": []}

        def moving():
            rows = guest.texts("#fd-peers tr")
            queue = guest.texts("#fd-queue li")
            if rows and (not seen["peer"] or seen["peer"][-1] != rows):
                seen["peer"].append(rows)
            if queue and (not seen["queue"] or seen["queue"][-1] != queue):
                seen["queue"].append(queue)
            # Live: some file is shown at two points on its way, not only
            # at the first reading of its progress.
            midway = {}
            for q in seen["queue"]:
                for t in q:
                    if t.endswith("%"):
                        name, percent = t.rsplit(" ", 1)
                        if 0 < int(percent.rstrip("%")) < 100:
                            midway.setdefault(name.split(" from ")[0], set()).add(percent)
            return any(len(p) >= 2 for p in midway.values()) and any(
                "owner\tdirect · TCP\tonline" in r and "\t0 B/s\t0 B/s\t" not in r
                for rs in seen["peer"] for r in rs)
        try:
            fixture.wait_for(moving, 180, "the detail to show the transfer in progress")
        except AssertionError:
            print("seen:", seen, "\nguest log:", programs[1].log())
            raise
        if shots:
            # The detail's top: its devices and files in progress.
            guest.driver.execute_script("document.getElementById('folder-dialog').scrollTop = 0;")
            guest.driver.save_screenshot(shots + "/webui-folder-detail.png")
        assert any("from owner" in t and "big " in t for q in seen["queue"] for t in q), seen
        # At a phone's width the detail fits across.
        guest.driver.set_window_size(390, 844)
        wide = guest.driver.execute_script(
            "const d = document.getElementById('folder-dialog');"
            "return [d.scrollWidth, d.clientWidth, document.documentElement.scrollWidth,"
            " window.innerWidth];")
        assert wide[0] <= wide[1] and wide[2] <= wide[3], wide
        guest.driver.set_window_size(1100, 900)
        fixture.wait_for(lambda: all(
            hashlib.sha256(fixture.read(joined + "/" + n)).hexdigest() == d
            for n, d in digests.items()), 300, "the files")
        fixture.wait_for(lambda: guest.shown("fd-no-queue"), 60, "nothing moving any more")
        guest.find("fd-close").click()
        if shots:
            guest.driver.save_screenshot(shots + "/webui-folders.png")
        fixture.wait_for(lambda: guest.text("totals").startswith("1 device online"), 30,
                         "the device at a glance")

        # Read and write: the guest's own file reaches the owner.
        with open(joined + "/from guest.txt", "wb") as f:
            f.write(b"written on the guest")
        fixture.wait_for(lambda: fixture.read(shared + "/from guest.txt") ==
                         b"written on the guest", 120, "the guest's file at the owner")

        # Deleted at the owner: the guest's archive keeps it and says so.
        fixture.wait_for(lambda: os.path.exists(joined + "/gone.txt"), 60, "gone.txt")
        os.remove(shared + "/gone.txt")
        fixture.wait_for(lambda: not os.path.exists(joined + "/gone.txt"), 120,
                         "the deletion at the guest")
        archive = joined + "/.sync/Archive"
        assert any(n.startswith("gone") for n in os.listdir(archive)), os.listdir(archive)
        guest.open_details()
        assert guest.find("fd-trash").is_selected()
        # Counted when the program looks after its archive, not at once.
        fixture.wait_for(lambda: guest.text("fd-archive").startswith(
            "At its last check the archive held "), 60, "the archive's line")
        # The history lists what the program recorded for this folder (it
        # records few kinds of events): each entry with its time, or a line
        # saying there is none yet.
        fixture.wait_for(lambda: guest.texts("#fd-history li") or guest.shown("fd-no-history"),
                         60, "the history")
        history = guest.texts("#fd-history li")
        for entry in history:
            assert entry[:1].isdigit() and "shared" not in entry, history
        print("history:", history[:5])

        # The folder loses its directory: the detail says so, live.
        shutil.rmtree(joined)
        problems = fixture.wait_for(lambda: guest.texts("#fd-problems li"), 120,
                                    "the error in the detail")
        print("problems:", problems)
        assert problems[0].startswith("Error: "), problems
        assert guest.find("fd-state").text.split(" ")[0] in ("error", "stopped"), \
            guest.find("fd-state").text

        for page in pages:
            errors = page.console_errors()
            assert not errors, errors
        # Stopped while their pages still wait for events: each ends cleanly.
        for program in programs:
            code = program.stop()
            assert code == 0, "exit %d: %s" % (code, program.log())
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

#!/usr/bin/python3
"""The "My devices" pages, in real browsers driven by clicks and typing
only: two vudi programs on loopback (in a network namespace of their own,
each device finding the other only as its known host), each with its web UI
and a headless chromium of its own.

On the first device the user starts "My devices" (the page asks for the
user's name first) and shows the device's link; on the second device a link
that is none is refused with its reason, then the first device's link joins
it, and each page lists both devices. The second device takes new folders
of the others with nothing; a folder added on the first shows there as not
on this device, held by the first; its level set to all files brings its
file, selected files only switches it, and from its dialog, all files again,
then selected files with the downloaded files removed (asked once more):
the file goes from the second device only. Level "not on this device" asks
once more; "Keep it" keeps it, then it goes, its folder left on disk. The
first device renames the second (a name full of markup, quotes and a
right-to-left mark, shown as text); the second leaves "My devices" after a
question. A page of another site and a client without the session's token
read and change nothing; the consoles hold no error.

Usage: webui_my_devices_test.py <vudi>
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import base64
import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)
import webui_folder_detail_test as detail  # noqa: E402  (a logged-in page of one program)

NEW_NAME = "laptop <b>\"x\"</b> 'y' \u202eevil"
HOSTILE_PORT = 8929


def start(vudi, root, name, web_port, peer_port, other_port):
    """A program whose device folder and folders meet `other_port` only."""
    folder = root + "/" + name
    os.makedirs(folder + "/store")
    os.makedirs(folder + "/folders")
    host = "127.0.0.1:%d" % other_port
    config = {"agree_to_EULA": "yes", "storage_path": folder + "/store", "device_name": name,
              "listening_port": peer_port, "use_upnp": False,
              "webui": {"listen": "127.0.0.1:%d" % web_port, "login": "admin",
                        "password": detail.PASSWORD},
              "folders_storage_path": folder + "/folders",
              "service_folders.known_hosts": host, "service_folders.use_tracker": False,
              "service_folders.use_relay": False, "service_folders.use_lan_broadcast": False,
              "folder_defaults.known_hosts": host, "folder_defaults.use_tracker": False,
              "folder_defaults.use_relay": False, "folder_defaults.lan_discovery_mode": 0}
    with open(folder + "/sync.conf", "w") as f:
        json.dump(config, f)
    program = fixture.Program(vudi, folder, ["--config", folder + "/sync.conf"])
    fixture.wait_for(lambda: fixture.read(folder + "/store/http.port") == str(web_port).encode(),
                     60, name + "'s web UI")
    return program


class Hostile:
    """Another site's page: it asks the program, with the browser's login
    but without the session's token, to leave "My devices" and to give
    its link, and reports what it could read."""

    def __init__(self, victim):
        self.reports = []
        hostile = self
        body = ("<!doctype html><title>loading</title><script>"
                "const go = async () => { for (const a of ['disconnectmf', 'connectdevicelink',"
                " 'getmasterfolder']) { for (const token of ['', 'x']) {"
                " try { const r = await fetch('%s/gui/?token=' + token + '&action=' + a,"
                " {method: 'POST', credentials: 'include'}); const t = await r.text();"
                " fetch('/report?' + encodeURIComponent(a + ' read ' + t)); }"
                " catch (e) { fetch('/report?' + encodeURIComponent(a + ' refused')); }"
                " try { await fetch('%s/gui/?token=' + token + '&action=' + a,"
                " {method: 'POST', credentials: 'include', mode: 'no-cors'}); }"
                " catch (e) {} } } document.title = 'done'; }; go();"
                "</script>" % (victim, victim)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/report?"):
                    hostile.reports.append(urllib.request.unquote(self.path[8:]))
                    data = b""
                else:
                    data = body
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", HOSTILE_PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def without_token(port, action):
    """The action as a client with the login and no session token asks it."""
    request = urllib.request.Request(
        "http://127.0.0.1:%d/gui/?action=%s" % (port, action), method="POST", data=b"",
        headers={"Authorization": "Basic " + base64.b64encode(
            ("admin:" + detail.PASSWORD).encode()).decode()})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=30) as answer:
            return answer.status, answer.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as refused:
        return refused.code, refused.read().decode("utf-8", "replace")


def run(vudi):
    fixture.need_browser()
    from selenium.webdriver.support.ui import Select

    root = tempfile.mkdtemp(prefix="vudi-mydevices-")
    programs, pages = [], []
    hostile = None
    base = 24000 + os.getpid() % 20000
    try:
        programs.append(start(vudi, root, "desk", 8931, base, base + 1))
        programs.append(start(vudi, root, "second", 8932, base + 1, base))
        desk = detail.Page(root, "desk", 8931)
        pages.append(desk)
        second = detail.Page(root, "second", 8932)
        pages.append(second)

        def my_devices(page):
            page.driver.find_element(page.by.CSS_SELECTOR,
                                     "#tabs button[data-tab='mydevices']").click()
            fixture.wait_for(lambda: page.shown("md-none") or page.shown("md-linked"), 30,
                             "the My devices tab")

        def device_names(page):
            return page.texts("#md-devices .md-device-name")

        # The first device starts "My devices": the page asks for the
        # user's name, then the device is linked and lists itself.
        my_devices(desk)
        assert desk.shown("md-none") and not desk.shown("md-devices-panel")
        desk.find("md-create").click()
        fixture.wait_for(lambda: desk.shown("md-name-row"), 30, "the name asked for")
        assert "give your name" in desk.text("md-error"), desk.text("md-error")
        desk.type_into("md-username", "Alice")
        desk.find("md-create").click()
        fixture.wait_for(lambda: desk.shown("md-linked"), 30, "My devices started")
        assert "linked" in desk.text("md-state"), desk.text("md-state")
        fixture.wait_for(lambda: device_names(desk) == ["desk"], 30, "the device itself")
        assert "this device" in desk.texts("#md-devices .md-device-seen")[0]
        desk.find("md-link").click()
        link = fixture.wait_for(lambda: desk.text("md-link-text"), 30, "the link")
        assert re.match(r"^pnsync://M[A-Z0-9]{32}", link) and "t=mf&st=mf&dn=desk" in link, link

        # The second device: a link that is none is refused with its reason,
        # the first device's link joins it.
        my_devices(second)
        second.find("md-join").click()
        fixture.wait_for(lambda: "paste the link" in second.text("md-error"), 30, "the refusal")
        second.type_into("md-join-link", link.replace("t=mf", "t=xx"))
        second.find("md-join").click()
        fixture.wait_for(lambda: "no link" in second.text("md-error"), 30, "the refusal")
        assert not second.shown("md-linked")
        second.type_into("md-join-link", link)
        second.find("md-join").click()
        fixture.wait_for(lambda: second.shown("md-linked"), 60, "the second device linked")
        for page in (second, desk):
            try:
                fixture.wait_for(lambda: sorted(device_names(page)) == ["desk", "second"], 180,
                                 "both devices listed")
            except AssertionError:
                print("listed:", device_names(page))
                print(programs[0].log())
                print(programs[1].log())
                raise
        fixture.wait_for(lambda: "linked" in second.text("md-state"), 120, "the second linked")

        # New folders of the other devices come to the second with nothing.
        Select(second.find("md-default-level")).select_by_value("0")
        fixture.wait_for(lambda: "Saved" in second.text("notice"), 30, "the level saved")

        # A folder added on the first device: on the second it is not on
        # this device, held by the first, and has no card.
        photos = root + "/desk/photos \u65e5"
        os.makedirs(photos)
        with open(photos + "/cat.txt", "wb") as f:
            f.write(b"meow")
        desk.find("tabs").find_element(desk.by.CSS_SELECTOR, "[data-tab='folders']").click()
        desk.add_folder(photos)
        fixture.wait_for(lambda: len(desk.cards()) == 1, 60, "the first device's card")
        my_devices(second)

        def level_row():
            rows = second.driver.find_elements(second.by.CSS_SELECTOR, "#md-folders tr.md-folder")
            return rows[0] if len(rows) == 1 else None
        try:
            fixture.wait_for(lambda: any("desk" in t for t in
                                         second.texts("#md-folders tr.md-folder")), 120,
                             "the first device's folder, held by it")
        except AssertionError:
            print("rows:", second.texts("#md-folders tr"))
            print("devices:", second.driver.execute_script(
                "return JSON.stringify([myDevices.devices, state.folders])"))
            raise
        rows = second.texts("#md-folders tr.md-folder")
        assert len(rows) == 1 and "photos \u65e5" in rows[0], rows

        # Read in one step: the table is rebuilt when what it shows changes.
        def selected_level():
            return second.driver.execute_script(
                "const s = document.querySelector('#md-folders tr.md-folder select.md-level');"
                "return s ? s.value : null;")

        def choose_level(value):
            from selenium.common.exceptions import StaleElementReferenceException
            for _ in range(5):
                try:
                    Select(level_row().find_element(second.by.CSS_SELECTOR, "select.md-level")) \
                        .select_by_value(value)
                    return
                except StaleElementReferenceException:
                    continue
            raise AssertionError("the level table never held still")

        assert selected_level() == "0", selected_level()
        assert not second.cards(), "a folder not on this device has a card"

        # All files: the folder comes, with its file.
        choose_level("2")
        fixture.wait_for(lambda: "now syncs here" in second.text("notice"), 60, "the folder taken")
        here = root + "/second/folders/photos \u65e5"
        fixture.wait_for(lambda: fixture.read(here + "/cat.txt") == b"meow", 120,
                         "the file on the second device")

        fixture.wait_for(lambda: selected_level() == "2", 30, "level 2 shown")
        # Selected files only, from the same table.
        choose_level("1")
        fixture.wait_for(lambda: selected_level() == "1", 30, "level 1 shown")
        assert fixture.read(here + "/cat.txt") == b"meow", "switching removed a file"

        # From the folder's dialog: all files again, then selected files with
        # the downloaded files removed, asked once more.
        second.find("tabs").find_element(second.by.CSS_SELECTOR, "[data-tab='folders']").click()
        fixture.wait_for(lambda: len(second.cards()) == 1, 30, "the second device's card")
        assert "selected files only" in second.cards()[0].text, second.cards()[0].text
        second.open_details()
        assert second.find("fd-level").get_attribute("value") == "1"
        Select(second.find("fd-level")).select_by_value("2")
        second.find("fd-level-save").click()
        fixture.wait_for(lambda: "all files" in second.text("notice"), 30, "all files")
        Select(second.find("fd-level")).select_by_value("1")
        second.find("fd-level-clear").click()
        second.find("fd-level-save").click()
        fixture.wait_for(lambda: second.shown("fd-level-confirm"), 30, "the question")
        question = second.text("fd-level-question")
        assert "photos \u65e5" in question and here in question, question
        second.find("fd-level-no").click()
        assert not second.shown("fd-level-confirm")
        assert fixture.read(here + "/cat.txt") == b"meow", "cancelled, yet the file went"
        second.find("fd-level-save").click()
        fixture.wait_for(lambda: second.shown("fd-level-confirm"), 30, "the question")
        second.find("fd-level-yes").click()
        fixture.wait_for(lambda: not os.path.exists(here + "/cat.txt"), 120,
                         "the downloaded file removed")
        assert fixture.read(photos + "/cat.txt") == b"meow", "the first device lost its file"
        assert not second.shown("fd-error"), second.text("fd-error")
        second.find("fd-close").click()

        # Not on this device: asked once more; kept, then removed, its
        # folder left on disk.
        my_devices(second)
        fixture.wait_for(lambda: selected_level() == "1", 30, "level 1 shown")
        choose_level("0")
        fixture.wait_for(lambda: second.shown("md-level-confirm"), 30, "the question")
        assert "photos \u65e5" in second.text("md-level-question")
        second.find("md-level-no").click()
        assert selected_level() == "1" and not second.shown("md-level-confirm")
        choose_level("0")
        fixture.wait_for(lambda: second.shown("md-level-confirm"), 30, "the question")
        second.find("md-level-yes").click()
        fixture.wait_for(lambda: selected_level() == "0", 60, "the folder not on this device")
        assert os.path.isdir(here), "the removal took the folder's directory"
        assert fixture.read(photos + "/cat.txt") == b"meow"

        # The first device renames the second; both show the name as text.
        my_devices(desk)
        row = [r for r in desk.driver.find_elements(desk.by.CSS_SELECTOR, "#md-devices li")
               if r.find_element(desk.by.CSS_SELECTOR, ".md-device-name").text == "second"][0]
        field = row.find_element(desk.by.CSS_SELECTOR, "input.md-rename-name")
        field.clear()
        field.send_keys(NEW_NAME)
        row.find_element(desk.by.CSS_SELECTOR, "button[type='submit']").click()
        for page in (desk, second):
            fixture.wait_for(lambda: NEW_NAME in device_names(page), 120, "the new name")
            assert not page.driver.find_elements(page.by.CSS_SELECTOR, "#md-devices b")

        for page in pages:
            errors = page.console_errors()
            assert not errors, errors

        # Another site's page and a client without the token: nothing read,
        # nothing changed.
        # The browser sends the login with every request, the hostile page's too.
        hostile = Hostile("http://127.0.0.1:8932")
        second.driver.get("http://127.0.0.1:%d/" % HOSTILE_PORT)
        try:
            fixture.wait_for(lambda: second.driver.title == "done", 60, "the hostile page")
        except AssertionError:
            print("hostile reports:", hostile.reports)
            raise
        # Each of its reads failed: the program's answers are not for it.
        assert hostile.reports and all(r.endswith(" refused") for r in hostile.reports), \
            hostile.reports
        # Its refused requests are its console's errors; the pages' own are
        # checked before and after it.
        second.driver.get_log("browser")
        second.driver.get("http://127.0.0.1:8932/gui/")
        fixture.wait_for(lambda: second.shown("add-folder"), 60, "the pages again")
        for action in ("getmasterfolder", "connectdevicelink", "disconnectmf"):
            status, body = without_token(8932, action)
            assert status >= 400 and "pnsync" not in body and '"secret"' not in body, \
                (action, status, body)
        my_devices(second)
        fixture.wait_for(lambda: second.shown("md-linked"), 30, "still linked")
        second.find("md-link").click()
        # The same device folder's secret, under the second device's name.
        own_link = fixture.wait_for(lambda: second.text("md-link-text"), 30, "the link")
        assert own_link.split("/?")[0] == link.split("/?")[0], (own_link, link)

        # At a phone's width the page still fits.
        second.driver.set_window_size(390, 844)
        fixture.wait_for(lambda: second.driver.execute_script(
            "return window.innerWidth <= 400"), 30, "the phone's width")
        wide = second.driver.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]")
        assert wide[0] <= wide[1], wide
        second.driver.set_window_size(1100, 900)

        # Leaving asks once more.
        second.find("md-leave").click()
        fixture.wait_for(lambda: second.shown("md-leave-confirm"), 30, "the question")
        second.find("md-leave-no").click()
        assert second.shown("md-linked")
        second.find("md-leave").click()
        fixture.wait_for(lambda: second.shown("md-leave-confirm"), 30, "the question")
        second.find("md-leave-yes").click()
        fixture.wait_for(lambda: "left" in second.text("notice"), 30, "the device left")
        fixture.wait_for(lambda: second.shown("md-none"), 30, "the device out")

        for page in pages:
            errors = page.console_errors()
            assert not errors, errors
        print("PASS")
        return 0
    finally:
        if hostile is not None:
            hostile.stop()
        for page in pages:
            page.quit()
        for program in programs:
            program.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    return fixture.namespace_main(__doc__, run)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Sending files by link from the pages alone, in real browsers: two vudi
programs on loopback (in a network namespace of their own), each with its web
UI and a headless chromium of its own. On the first, the user names a file
and a folder to send and gets a link; a path that cannot be sent is refused in
the form. On the second, the user opens the link into a download folder, the
page lists what arrives, and the files arrive byte for byte. A screenshot of
the sender's form with its link is saved when a path is given.

Usage: webui_send_files_test.py <vudi> [<screenshot.png>]
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)

import webui_share_link_test as share  # noqa: E402  (its logged-in page)


class Page(share.Page):
    """The shared page, with what these forms need besides."""

    def value(self, element_id):
        return self.js("return document.getElementById(arguments[0]).value;", element_id)


def start(vudi, root, name, web_port, peer_port, other_port):
    folder = root + "/" + name
    os.makedirs(folder + "/store")
    with open(folder + "/sync.conf", "w") as f:
        json.dump({"agree_to_EULA": "yes", "storage_path": folder + "/store",
                   "device_name": name, "listening_port": peer_port, "use_upnp": False,
                   "folder_defaults.use_tracker": False, "folder_defaults.use_relay": False,
                   "folder_defaults.lan_discovery_mode": 0,
                   "folder_defaults.known_hosts": "127.0.0.1:%d" % other_port,
                   "webui": {"listen": "127.0.0.1:%d" % web_port, "login": "admin",
                             "password": share.LOGIN.decode().split(":", 1)[1]}}, f)
    program = fixture.Program(vudi, folder, ["--config", folder + "/sync.conf"])
    fixture.wait_for(lambda: fixture.read(folder + "/store/http.port") == str(web_port).encode(),
                     60, name + "'s web UI")
    return program


def run(vudi, screenshot=""):
    fixture.need_browser()
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    root = tempfile.mkdtemp(prefix="vudi-send-")
    programs = []
    pages = []
    try:
        base = 26000 + os.getpid() % 20000
        programs.append(start(vudi, root, "sender", 8890, base, base + 1))
        programs.append(start(vudi, root, "receiver", 8891, base + 1, base))
        service = Service("/usr/bin/chromedriver")
        sender = Page(webdriver, service, root, "sender", 8890)
        pages.append(sender)
        receiver = Page(webdriver, service, root, "receiver", 8891)
        pages.append(receiver)

        src = root + "/sender/pictures"
        os.makedirs(src + "/trip")
        report = os.urandom(200000)
        photo = os.urandom(90000)
        with open(src + "/report.pdf", "wb") as f:
            f.write(report)
        with open(src + "/trip/beach.jpg", "wb") as f:
            f.write(photo)

        # A path that does not exist is refused in the form.
        sender.click("send-files")
        sender.set_value("send-paths", src + "/missing.txt")
        sender.click("send-submit")
        fixture.wait_for(lambda: sender.visible("send-error"), 30, "the refusal")
        assert sender.text("send-error").startswith("Cannot make a link: "), \
            sender.text("send-error")
        assert not sender.visible("send-result")

        sender.set_value("send-paths", src + "/report.pdf\n" + src + "/trip\n")
        sender.click("send-submit")
        link = fixture.wait_for(lambda: sender.value("send-link"), 60, "the link")
        assert "#f=report.pdf%20and%201%20more&t=6&i=" in link, link
        assert not sender.visible("send-error")
        fixture.wait_for(lambda: "trip" in sender.text("send-files-list"), 30, "the shared names")
        sender.click("send-copy")
        fixture.wait_for(lambda: "opy" in sender.text("notice"), 30, "the copy notice")
        if screenshot:
            sender.driver.save_screenshot(screenshot)

        downloads = root + "/receiver/Downloads"
        os.makedirs(downloads)
        receiver.click("receive-open")
        fixture.wait_for(lambda: receiver.visible("receive-form"), 30, "the receive form")
        receiver.set_value("receive-link", link)
        receiver.set_value("receive-path", downloads)
        receiver.click("receive-submit")
        arrived = downloads + "/report.pdf and 1 more"
        try:
            fixture.wait_for(lambda: fixture.read(arrived + "/report.pdf") == report and
                             fixture.read(arrived + "/trip/beach.jpg") == photo,
                             120, "the files")
            fixture.wait_for(lambda: "trip" in receiver.text("receive-list") and
                             "report.pdf" in receiver.text("receive-list"), 60,
                             "the received names on the page")
        except AssertionError:
            print("receiver form:", receiver.text("receive-error"), receiver.text("receive-status"))
            print("sender log:", programs[0].log())
            print("receiver log:", programs[1].log())
            raise
        assert receiver.text("receive-status").startswith("Downloading"), \
            receiver.text("receive-status")

        # The same link again is refused in the form.
        receiver.click("receive-submit")
        fixture.wait_for(lambda: receiver.visible("receive-error"), 30, "the second refusal")
        assert receiver.text("receive-error").startswith("Cannot receive: ")
        secret = link.split("&i=")[1].split("&")[0]
        for program in programs:
            whole = fixture.read(program.root + "/store/sync.log")
            assert secret.encode() not in whole, "the secret is in a log"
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

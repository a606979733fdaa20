#!/usr/bin/python3
"""Refusing an access request, forgetting a device, and the pages by
keyboard alone, in real browsers: two vudi programs on loopback (in a
network namespace of their own), each with its web UI and a headless
chromium of its own.

The owner adds a folder with the keyboard only (Tab to "Add folder", Enter,
the path typed, Enter), opens its details with Tab and Enter, closes them
with Escape and reaches the Devices tab with Tab and Space. The guest joins
that folder by its secret and receives its file; made immutable there, the
file the owner then changes is listed among the guest's locked files as one
that cannot be written, until it can be written again, when the new version
lands and the listing goes. The owner makes a link of a second folder that
asks first; the guest opens it, the owner refuses the request from the
Devices tab: the request goes, and while a new file of the first folder
still reaches the guest, nothing of the second does. The guest stops; the
owner's Devices tab shows it offline and forgets it. A page of another site
and a client without the session's token read nothing; the consoles hold no
error.

Usage: webui_refuse_forget_test.py <vudi>
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)
import webui_folder_detail_test as detail  # noqa: E402  (a logged-in page of one program)
import webui_my_devices_test as mine  # noqa: E402  (a client without the token)


def tab_to(page, matches, what, presses=40):
    """Presses Tab until the focused element satisfies `matches` (a script
    over `e`, the focused element); fails when it is never reached."""
    from selenium.webdriver.common.keys import Keys
    for _ in range(presses):
        page.driver.switch_to.active_element.send_keys(Keys.TAB)
        if page.driver.execute_script("const e = document.activeElement; return " + matches):
            return
    raise AssertionError(what + " cannot be reached by Tab")


def run(vudi):
    fixture.need_browser()
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    root = tempfile.mkdtemp(prefix="vudi-refuse-")
    programs, pages, locked = [], [], []
    try:
        base = 27000 + os.getpid() % 20000
        programs.append(detail.start(vudi, root, "owner", 8941, base))
        programs.append(detail.start(vudi, root, "guest", 8942, base + 1))
        owner = detail.Page(root, "owner", 8941)
        pages.append(owner)
        guest = detail.Page(root, "guest", 8942)
        pages.append(guest)

        # By keyboard alone: add a folder, open and close its details, change tab.
        plain = root + "/owner/plain \u00e9t\u00e9"
        os.makedirs(plain)
        with open(plain + "/first.txt", "wb") as f:
            f.write(b"first")
        tab_to(owner, "e.id === 'add-folder'", "Add folder")
        owner.driver.switch_to.active_element.send_keys(Keys.ENTER)
        fixture.wait_for(lambda: owner.shown("add-form"), 30, "the add form")
        assert owner.driver.execute_script("return document.activeElement.id") == "add-path"
        owner.driver.switch_to.active_element.send_keys(plain + Keys.ENTER)
        fixture.wait_for(lambda: len(owner.cards()) == 1, 60, "the card added by keyboard")
        tab_to(owner, "e.classList.contains('folder-details')", "the card's Details")
        owner.driver.switch_to.active_element.send_keys(Keys.ENTER)
        fixture.wait_for(lambda: owner.shown("folder-dialog"), 30, "the dialog by keyboard")
        tab_to(owner, "e.id === 'fd-usehosts'", "a box of the dialog")
        owner.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        fixture.wait_for(lambda: not owner.shown("folder-dialog"), 30, "the dialog closed")
        owner.driver.execute_script("document.activeElement.blur()")
        tab_to(owner, "e.dataset.tab === 'peers'", "the Devices tab")
        owner.driver.switch_to.active_element.send_keys(Keys.SPACE)
        fixture.wait_for(lambda: owner.shown("tab-peers"), 30, "the Devices tab by keyboard")
        owner.find("tabs").find_element(owner.by.CSS_SELECTOR, "[data-tab='folders']").click()

        # The guest joins the first folder by its secret, each device knowing
        # only the other.
        owner.open_details()
        owner.know_only(base + 1)
        secret = owner.driver.find_element(owner.by.CSS_SELECTOR, "#fd-secrets code.secret").text
        owner.find("fd-close").click()
        there = root + "/guest/plain"
        guest.add_folder(there, secret)
        fixture.wait_for(lambda: len(guest.cards()) == 1, 60, "the guest's card")
        guest.open_details()
        guest.know_only(base)
        guest.find("fd-close").click()
        fixture.wait_for(lambda: fixture.read(there + "/first.txt") == b"first", 120,
                         "the first file on the guest")

        # A file the guest cannot replace (immutable, as root can make it):
        # the owner's new version waits, and the guest's detail lists the
        # file among the locked ones, as one that cannot be written; once it
        # can be written again, the new version lands and the listing goes.
        locked.append(there + "/first.txt")
        subprocess.run(["chattr", "+i", locked[0]], check=True)
        with open(plain + "/first.txt", "wb") as f:
            f.write(b"first, changed")
        guest.open_details()

        def listed():
            return [t for t in guest.texts("#fd-locked li") if "first.txt" in t]
        try:
            fixture.wait_for(listed, 120, "the locked file in the guest's detail")
        except AssertionError:
            print("guest log:", programs[1].log())
            raise
        print("locked file shown as:", listed())
        assert "cannot be written" in listed()[0], listed()
        assert not guest.shown("fd-no-locked")
        assert fixture.read(there + "/first.txt") == b"first"
        subprocess.run(["chattr", "-i", locked.pop()], check=True)
        fixture.wait_for(lambda: fixture.read(there + "/first.txt") == b"first, changed", 180,
                         "the new version once the file can be written")
        fixture.wait_for(lambda: not listed(), 180, "the file no longer listed as locked")
        guest.find("fd-close").click()

        # A link of a second folder that asks first: the owner refuses.
        asked = root + "/owner/asked"
        os.makedirs(asked)
        with open(asked + "/private.txt", "wb") as f:
            f.write(b"not for the guest")
        owner.add_folder(asked)
        fixture.wait_for(lambda: len(owner.cards()) == 2, 60, "the owner's second card")
        card = [c for c in owner.cards() if asked in c.text][0]
        card.find_element(owner.by.CSS_SELECTOR, ".folder-details").click()
        fixture.wait_for(lambda: owner.shown("folder-dialog"), 30, "the folder dialog")
        owner.know_only(base + 1)
        Select(owner.find("fd-link-access")).select_by_value("2")
        owner.find("fd-link-approval").click()
        owner.find("fd-link").click()
        link = fixture.wait_for(lambda: owner.text("fd-link-text"), 30, "the share link")
        assert "://" in link and not link.startswith("Cannot"), link
        owner.find("fd-close").click()
        joined = root + "/guest/asked"
        guest.add_folder(joined, link)
        fixture.wait_for(lambda: guest.shown("add-username-row"), 30, "the name asked for")
        guest.type_into("add-username", "Mallory")
        guest.find("add-submit").click()
        fixture.wait_for(lambda: len(guest.cards()) == 2, 60, "the guest's second card")
        card = [c for c in guest.cards() if joined in c.text][0]
        card.find_element(guest.by.CSS_SELECTOR, ".folder-details").click()
        fixture.wait_for(lambda: guest.shown("folder-dialog"), 30, "the folder dialog")
        guest.know_only(base)
        guest.find("fd-close").click()
        try:
            fixture.wait_for(lambda: owner.shown("requests-badge"), 120, "the request's badge")
        except AssertionError:
            print("owner log:", programs[0].log(), "\nguest log:", programs[1].log())
            raise
        owner.find("requests-badge").click()
        fixture.wait_for(lambda: owner.shown("requests-panel"), 30, "the requests")
        request = owner.texts("#requests .request-text")
        assert request == ["Mallory (127.0.0.1) asks for read only access to \"asked\"."], request
        owner.driver.find_element(owner.by.CSS_SELECTOR, "#requests .refuse").click()
        fixture.wait_for(lambda: "refused" in owner.text("notice"), 30, "the refusal said")
        fixture.wait_for(lambda: not owner.shown("requests-panel"), 30, "the request answered")
        assert not owner.shown("requests-badge")
        # The devices still meet: a new file of the first folder arrives,
        # nothing of the refused one does.
        with open(plain + "/second.txt", "wb") as f:
            f.write(b"second")
        fixture.wait_for(lambda: fixture.read(there + "/second.txt") == b"second", 120,
                         "the second file on the guest")
        assert not os.path.exists(joined + "/private.txt"), "a refused guest got the files"
        owner.driver.refresh()
        fixture.wait_for(lambda: owner.shown("add-folder"), 60, "the owner's pages again")
        assert not owner.shown("requests-badge"), "the refused request came back"

        # Neither another site's page nor a client without the token reads
        # the requests or the folders.
        for action in ("getpendingrequests", "getsyncfolders", "setrequeststatus"):
            status, body = mine.without_token(8941, action)
            assert status >= 400 and "Mallory" not in body and secret not in body, \
                (action, status, body)
        errors = guest.console_errors()
        assert not errors, errors

        # The guest stops: offline on the owner's Devices tab, then forgotten.
        programs[1].stop()
        owner.find("tabs").find_element(owner.by.CSS_SELECTOR, "[data-tab='peers']").click()

        def forget_button():
            found = owner.driver.find_elements(owner.by.CSS_SELECTOR,
                                               "#peers tr.peer .forget-peer")
            return found[0] if found else None
        fixture.wait_for(forget_button, 120, "the guest offline")
        rows = owner.texts("#peers tr.peer")
        assert any("guest" in r and "offline" in r for r in rows), rows
        forget_button().click()
        fixture.wait_for(lambda: "forgotten" in owner.text("notice"), 30, "the guest forgotten")
        fixture.wait_for(lambda: not any("plain" in r and "guest" in r
                                         for r in owner.texts("#peers tr.peer")), 30,
                         "the guest gone from the first folder")
        assert not owner.shown("peers-error"), owner.text("peers-error")
        errors = owner.console_errors()
        assert not errors, errors
        print("PASS")
        return 0
    finally:
        for path in locked:
            subprocess.run(["chattr", "-i", path])
        for page in pages:
            page.quit()
        for program in programs:
            program.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    return fixture.namespace_main(__doc__, run)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Picking the files a selective folder keeps, in real browsers driven by
clicks and typing only: two vudi programs on loopback (in a network
namespace of their own), each with its web UI and a headless chromium of
its own. The owner shares a folder of files, one in a subfolder with a
space and a non-Latin letter and one named with markup and quotes; the
guest joins it by its secret and turns it to selected files only before
either knows where the other is (no tracker, relay or LAN search for their
folders; the owner is told no address, the guest is told the owner's only
then), so nothing arrives unasked. The guest's
folder dialog lists the folder's files (names shown as text), each
unticked; a tick brings that file and only that one, byte for byte; a
file in the subfolder is reached by opening it; a tick taken away asks
first: "Keep it" keeps the file, the removal takes it from the guest only.
Keyboard alone ticks a file (Space). A client without the session's token
changes nothing. The consoles hold no error.

Usage: webui_select_files_test.py <vudi>
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import hashlib
import os
import shutil
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)
import webui_folder_detail_test as detail  # noqa: E402  (a logged-in page of one program)

MARKUP_NAME = "<img src=x onerror=alert(1)> \"q\" 'x'.txt"
SUBDIR = "sub dir \u00fc"


def make_files(folder):
    os.makedirs(folder + "/" + SUBDIR)
    contents = {}
    for name in ("alpha.txt", "beta.bin", MARKUP_NAME, SUBDIR + "/inner.txt"):
        data = hashlib.sha256(name.encode()).digest() * 2048
        with open(folder + "/" + name, "wb") as f:
            f.write(data)
        contents[name] = data
    return contents


def entries(page):
    """The listed entries' names, read in one step."""
    return page.texts("#fd-files li code")


def ticks(page):
    """Each listed entry's name and tick, read in one step: the list is
    rewritten when what arrives changes."""
    return dict(page.driver.execute_script(
        "return Array.from(document.querySelectorAll('#fd-files li')).map(li =>"
        " [li.querySelector('code').textContent, li.querySelector('input.file-pick').checked]);"))


def act_on(page, name, act, selector="input.file-pick"):
    """`act` on the entry's control, found anew when the list was rewritten
    between finding and acting."""
    from selenium.common.exceptions import StaleElementReferenceException
    for _ in range(20):
        try:
            for item in page.driver.find_elements(page.by.CSS_SELECTOR, "#fd-files li"):
                if item.find_element(page.by.CSS_SELECTOR, "code").text == name:
                    act(item.find_element(page.by.CSS_SELECTOR, selector))
                    return
        except StaleElementReferenceException:
            continue
        raise AssertionError("no entry " + name + " in " + repr(entries(page)))
    raise AssertionError("the entry " + name + " never held still")


def click(page, name):
    act_on(page, name, lambda box: box.click())


def run(vudi):
    fixture.need_browser()
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    root = tempfile.mkdtemp(prefix="vudi-select-")
    programs = []
    pages = []
    try:
        base = 27000 + os.getpid() % 20000
        # A new folder of either program finds no peer by itself: the owner
        # waits to be reached, and the guest reaches it only once it keeps
        # selected files alone.
        unreached = {"folder_defaults.use_tracker": False, "folder_defaults.use_relay": False,
                     "folder_defaults.lan_discovery_mode": 0}
        programs.append(detail.start(vudi, root, "owner", 8894, base, settings=unreached))
        programs.append(detail.start(vudi, root, "guest", 8895, base + 1, settings=unreached))
        owner = detail.Page(root, "owner", 8894)
        pages.append(owner)
        guest = detail.Page(root, "guest", 8895)
        pages.append(guest)

        shared = root + "/owner/shared"
        contents = make_files(shared)
        owner.add_folder(shared)
        fixture.wait_for(lambda: len(owner.cards()) == 1, 60, "the owner's card")
        owner.open_details()
        secret = owner.driver.execute_script(
            "return document.querySelector('#fd-secrets code.secret').textContent;")
        assert secret, "no secret shown"
        owner.find("fd-close").click()

        joined = root + "/guest/joined"
        guest.add_folder(joined, secret)
        fixture.wait_for(lambda: len(guest.cards()) == 1, 60, "the guest's card")
        guest.open_details()
        assert not guest.shown("fd-files-block"), "files listed for a folder that takes all"
        Select(guest.find("fd-level")).select_by_value("1")
        guest.find("fd-level-save").click()
        fixture.wait_for(lambda: guest.shown("fd-files-block"), 30, "the files block")
        guest.know_only(base)

        # The owner's tree arrives; nothing of it is downloaded.
        wanted = sorted(["alpha.txt", "beta.bin", MARKUP_NAME, SUBDIR])
        try:
            fixture.wait_for(lambda: sorted(entries(guest)) == wanted, 180, "the listing")
        except AssertionError:
            print("listed:", entries(guest), "\nguest log:", programs[1].log())
            raise
        assert not guest.driver.find_elements(guest.by.CSS_SELECTOR, "#fd-files img"), \
            "a name became markup"
        # Files come unticked (a folder's tick is its own: its tree is kept).
        picked = [n for n, ticked in ticks(guest).items() if n != SUBDIR and ticked]
        assert not picked, (picked, guest.texts("#fd-files li"))
        states = guest.texts("#fd-files li .file-state")
        assert sum("not on this device" in s for s in states) == 3, states
        assert not os.path.exists(joined + "/alpha.txt")

        # A tick brings that file and nothing else.
        click(guest, "alpha.txt")
        fixture.wait_for(lambda: fixture.read(joined + "/alpha.txt") == contents["alpha.txt"],
                         120, "alpha.txt at the guest")
        fixture.wait_for(lambda: any(s.endswith("100% here") for s in
                                     guest.texts("#fd-files li .file-state")), 60,
                         "alpha.txt shown as here")
        # By keyboard alone: the markup-named file ticked with Space.
        act_on(guest, MARKUP_NAME, lambda box: box.send_keys(Keys.SPACE))
        fixture.wait_for(lambda: fixture.read(joined + "/" + MARKUP_NAME) ==
                         contents[MARKUP_NAME], 120, "the markup-named file")
        assert not os.path.exists(joined + "/beta.bin"), "an unticked file arrived"

        # A file of the subfolder, reached by opening it.
        act_on(guest, SUBDIR, lambda button: button.click(), "button.file-open")
        fixture.wait_for(lambda: entries(guest) == ["inner.txt"], 30, "the subfolder's listing")
        assert guest.text("fd-files-dir") == "/" + SUBDIR, guest.text("fd-files-dir")
        click(guest, "inner.txt")
        inner = joined + "/" + SUBDIR + "/inner.txt"
        fixture.wait_for(lambda: fixture.read(inner) == contents[SUBDIR + "/inner.txt"], 120,
                         "the subfolder's file")
        guest.find("fd-files-up").click()
        fixture.wait_for(lambda: "alpha.txt" in entries(guest), 30, "the top listing again")

        # A tick taken away asks first; "Keep it" keeps the file.
        click(guest, "alpha.txt")
        fixture.wait_for(lambda: guest.shown("fd-files-confirm"), 30, "the question")
        assert "alpha.txt" in guest.text("fd-files-question"), guest.text("fd-files-question")
        assert ticks(guest)["alpha.txt"], "unticked before the answer"
        guest.find("fd-files-no").click()
        assert not guest.shown("fd-files-confirm")
        assert fixture.read(joined + "/alpha.txt") == contents["alpha.txt"]
        # The removal takes it from the guest only.
        click(guest, "alpha.txt")
        fixture.wait_for(lambda: guest.shown("fd-files-confirm"), 30, "the question again")
        guest.find("fd-files-yes").click()
        fixture.wait_for(lambda: not os.path.exists(joined + "/alpha.txt"), 120,
                         "alpha.txt gone from the guest")
        fixture.wait_for(lambda: not ticks(guest)["alpha.txt"], 30,
                         "alpha.txt shown as not here")
        assert fixture.read(shared + "/alpha.txt") == contents["alpha.txt"], \
            "the owner lost its file"
        assert fixture.read(joined + "/" + MARKUP_NAME) == contents[MARKUP_NAME]

        # Without the session's token nothing changes.
        folder_id = guest.driver.execute_script("return state.dialogFolder;")
        query = urllib.parse.urlencode({"action": "setfilemode", "folderid": folder_id,
                                        "path": "/beta.bin", "selected": "true"})
        try:
            urllib.request.urlopen("http://127.0.0.1:8895/gui/?" + query, timeout=10)
            raise AssertionError("an action without the token was answered")
        except urllib.error.HTTPError as e:
            assert e.code in (400, 401, 403), e.code
        assert not ticks(guest)["beta.bin"]
        assert not os.path.exists(joined + "/beta.bin")

        for page in pages:
            errors = page.console_errors()
            assert not errors, errors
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

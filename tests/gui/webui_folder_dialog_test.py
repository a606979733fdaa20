#!/usr/bin/python3
"""A folder's dialog, in a real browser driven by clicks and typing only: a
vudi program on loopback (in a network namespace of its own) with its web UI
and a headless chromium. The user adds a folder whose path has spaces and
non-Latin letters and opens its details: each of its secrets (read and write,
read only) is shown with a line saying what it gives. A move into the
program's storage folder or to no folder is refused with its reason; a move
into an empty folder is asked once more (it does not hold this folder moved
there), then shows the new place, the old files left where they were.
The user asks to remove the folder:
the page asks once more, naming the folder; "Keep it" keeps it. A second tab
removes the same folder meanwhile, so the first tab's confirmed removal is
refused, with the program's reason shown in the dialog. Each removal leaves
the folder's files on disk, and the browser's console holds no error.

Usage: webui_folder_dialog_test.py <vudi>
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)

PASSWORD = "remove pw"
PORT = 8891


def run(vudi):
    fixture.need_browser()
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    root = tempfile.mkdtemp(prefix="vudi-remove-")
    program = None
    driver = None
    try:
        program = fixture.start_with_webui(vudi, root, "remover", PORT, PASSWORD)
        folder = root + "/my \u65e5\u672c folder"
        os.makedirs(folder)
        with open(folder + "/kept.txt", "wb") as f:
            f.write(b"kept")

        driver = fixture.headless_chromium(root)
        url = "http://127.0.0.1:%d/gui/" % PORT

        # Each tab sends the login, as the browser would once it was typed.
        def open_page():
            fixture.open_logged_in(driver, url, PASSWORD)
        open_page()

        def element(element_id):
            return driver.find_element(By.ID, element_id)

        def cards():
            return driver.find_elements(By.CSS_SELECTOR, "#folders li.card")

        def open_details():
            driver.find_element(By.CSS_SELECTOR, "#folders li.card .folder-details").click()
            fixture.wait_for(lambda: element("folder-dialog").is_displayed(), 30,
                             "the folder dialog")

        fixture.wait_for(lambda: element("add-folder").is_displayed(), 60, "the folder list")
        element("add-folder").click()
        element("add-path").send_keys(folder)
        element("add-submit").click()
        fixture.wait_for(lambda: len(cards()) == 1, 60, "the folder's card")
        first_tab = driver.current_window_handle

        # Each secret with what it gives.
        open_details()
        secrets = driver.execute_script(
            "return Array.from(document.querySelectorAll('#fd-secrets dt')).map(dt => ({"
            " label: dt.textContent, secret: dt.nextElementSibling.textContent,"
            " gives: dt.nextElementSibling.nextElementSibling.textContent}));")
        # A folder of a plain new secret has no encrypted form.
        assert [s["label"] for s in secrets] == ["Read and write", "Read only"], secrets
        assert len({s["secret"] for s in secrets}) == 2, secrets
        for entry in secrets:
            assert len(entry["secret"]) >= 33 and entry["gives"].startswith("A device with it"), \
                entry

        # Asked once more, and kept.
        assert not element("fd-remove-confirm").is_displayed()
        element("fd-remove").click()
        fixture.wait_for(lambda: element("fd-remove-confirm").is_displayed(), 10, "the question")
        question = element("fd-remove-question").text
        assert "from this device" in question and folder in question, question
        element("fd-remove-no").click()
        assert not element("fd-remove-confirm").is_displayed()
        element("fd-close").click()
        fixture.wait_for(lambda: not element("folder-dialog").is_displayed(), 10, "closed")
        assert len(cards()) == 1

        # Moved: refused into the program's storage folder and to a path that
        # is no folder, each with its reason; then into an empty folder, where
        # it syncs from then on, the old place's files left as they were.
        open_details()
        for place in (root + "/store", root + "/nowhere"):
            element("fd-move-path").send_keys(place)
            element("fd-move").click()
            fixture.wait_for(lambda: element("fd-error").is_displayed(), 30, "the refusal")
            refusal = element("fd-error").text
            print("move refused: " + refusal)
            assert refusal.startswith("Cannot move the folder: "), refusal
            element("fd-move-path").clear()
        moved = root + "/moved ünï"
        os.makedirs(moved)
        element("fd-move-path").send_keys(moved)
        element("fd-move").click()
        # Not this folder moved there: the page asks before syncing there anew.
        fixture.wait_for(lambda: element("fd-move-confirm").is_displayed(), 30, "the question")
        question = element("fd-move-question").text
        assert question.startswith(moved) and folder in question, question
        element("fd-move-no").click()
        assert not element("fd-move-confirm").is_displayed()
        assert element("fd-path").text == folder, element("fd-path").text
        element("fd-move").click()
        fixture.wait_for(lambda: element("fd-move-confirm").is_displayed(), 30, "the question")
        element("fd-move-yes").click()
        fixture.wait_for(lambda: "moved" in element("notice").text, 30, "the move")
        assert not element("fd-error").is_displayed(), element("fd-error").text
        assert element("fd-path").text == moved, element("fd-path").text
        element("fd-close").click()
        fixture.wait_for(lambda: moved in cards()[0].text, 30, "the card's new path")
        assert fixture.read(folder + "/kept.txt") == b"kept", "the move took the old files"

        # The first tab asks; a second tab removes the folder meanwhile.
        open_details()
        Select(element("fd-remove-scope")).select_by_value("this")
        element("fd-remove").click()
        fixture.wait_for(lambda: element("fd-remove-confirm").is_displayed(), 10, "the question")
        driver.switch_to.new_window("tab")
        open_page()
        fixture.wait_for(lambda: len(cards()) == 1, 60, "the second tab's card")
        open_details()
        element("fd-remove").click()
        fixture.wait_for(lambda: element("fd-remove-confirm").is_displayed(), 10, "the question")
        element("fd-remove-yes").click()
        fixture.wait_for(lambda: not element("folder-dialog").is_displayed(), 30,
                         "the dialog closed after the removal")
        fixture.wait_for(lambda: len(cards()) == 0, 30, "the card gone")
        assert "removed" in element("notice").text, element("notice").text
        assert fixture.read(folder + "/kept.txt") == b"kept", "the removal took the files"

        # The first tab's removal is refused and says why, where it was asked.
        driver.switch_to.window(first_tab)
        element("fd-remove-yes").click()
        fixture.wait_for(lambda: element("fd-error").is_displayed(), 30, "the refusal shown")
        refusal = element("fd-error").text
        print("refusal: " + refusal)
        assert refusal.startswith("Cannot remove the folder: ") and len(refusal) > 27, refusal
        assert element("folder-dialog").is_displayed()
        assert fixture.read(folder + "/kept.txt") == b"kept", "the refusal took the files"

        # The refused action's own answer is the one error the browser may log.
        errors = fixture.console_errors(driver, "action=removefolder")
        assert not errors, errors
        print("PASS")
        return 0
    except Exception:
        if program is not None:
            print(program.log())
        raise
    finally:
        if driver is not None:
            driver.quit()
        if program is not None:
            program.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    return fixture.namespace_main(__doc__, run)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The log tab in a real browser, driven by clicks and typing only: a vudi
program on loopback (in a network namespace of its own) with its web UI and a
headless chromium. The user opens the log and finds its newest line first;
types into the filter and sees only the lines holding that text (in any
case), a text no line holds showing none, markup in it kept as text; clears
the filter and sees all again; pauses the program from the header and, after
"Refresh", finds that new line at the top; and downloads the log, which is the
program's own log text. At a phone's width nothing runs off the side, and
the browser's console holds no error.

Usage: webui_log_test.py <vudi>
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import glob
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)

PASSWORD = "log pw"
PORT = 8890


def run(vudi):
    fixture.need_browser()
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    root = tempfile.mkdtemp(prefix="vudi-log-")
    program = None
    driver = None
    try:
        program = fixture.start_with_webui(vudi, root, "logger", PORT, PASSWORD)
        downloads = root + "/downloads"
        os.makedirs(downloads)
        driver = fixture.headless_chromium(root)
        driver.execute_cdp_cmd("Page.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": downloads})
        fixture.open_logged_in(driver, "http://127.0.0.1:%d/gui/" % PORT, PASSWORD)

        def element(element_id):
            return driver.find_element(By.ID, element_id)

        def shown_lines():
            text = element("log-lines").text
            return text.split("\n") if text else []

        fixture.wait_for(lambda: element("tab-folders").is_displayed(), 60, "the folder list")
        driver.find_element(By.CSS_SELECTOR, "#tabs button[data-tab=log]").click()
        fixture.wait_for(lambda: len(shown_lines()) > 3, 30, "the log's lines")

        # Newest first: each line's time is at most that of the line above.
        lines = shown_lines()
        times = [line[1:9] for line in lines if line.startswith("[") and line[9:10] == "]"]
        assert len(times) > 3 and times == sorted(times, reverse=True), times[:20]
        assert "lines, newest first" in element("log-count").text, element("log-count").text

        # The filter keeps the lines holding its text, whatever their case.
        word = "WEB UI" if any("web ui" in line.lower() for line in lines) else lines[0][-6:]
        element("log-filter").send_keys(word)
        fixture.wait_for(lambda: len(shown_lines()) < len(lines), 10, "the filter applied")
        filtered = shown_lines()
        assert filtered and all(word.lower() in line.lower() for line in filtered), filtered
        assert ('hold "%s"' % word) in element("log-count").text, element("log-count").text

        # A text no line holds shows none; markup in it stays text.
        element("log-filter").send_keys(Keys.CONTROL, "a")
        element("log-filter").send_keys("<b>no such line</b>")
        fixture.wait_for(lambda: shown_lines() == [], 10, "no line for an unknown text")
        assert 'hold "<b>no such line</b>"' in element("log-count").text
        assert not driver.find_elements(By.CSS_SELECTOR, "#tab-log b")

        # Cleared, the filter shows every line again.
        element("log-filter").send_keys(Keys.CONTROL, "a")
        element("log-filter").send_keys(Keys.BACKSPACE)
        fixture.wait_for(lambda: len(shown_lines()) >= len(lines), 10, "every line again")

        # A line the program writes now comes before the older ones after a
        # refresh.
        def disk_lines():
            text = fixture.read(root + "/store/sync.log").decode("utf-8", "replace")
            return [line for line in text.split("\n") if line]
        before = shown_lines()[0]
        count = len(disk_lines())
        element("pause-all").click()
        fixture.wait_for(lambda: "Resume" in element("pause-all").text, 20, "the program paused")
        fixture.wait_for(lambda: len(disk_lines()) > count, 20, "a new line in sync.log")
        # The file's lines carry the date, the page's the time alone.
        newer = disk_lines()[count].split("] ", 1)[1].strip()

        def position(text):
            return next((i for i, line in enumerate(shown_lines())
                         if line.split("] ", 1)[-1].strip() == text), None)
        element("log-refresh").click()
        fixture.wait_for(lambda: position(newer) is not None, 20, "the new line shown")
        now = shown_lines()
        assert before in now and position(newer) < now.index(before), (newer, before, now[:8])
        # Reading the log writes no copy of it into the log.
        assert not any('getlog({"lines"' in line for line in now), \
            [line[:200] for line in now if "getlog" in line]

        # The download is the program's log.
        element("log-download").click()
        saved = fixture.wait_for(lambda: [p for p in glob.glob(downloads + "/*")
                                          if not p.endswith(".crdownload")], 30, "the download")
        with open(saved[0], "rb") as f:
            body = f.read().decode("utf-8", "replace")
        assert before in body, "the downloaded log lacks a line the page showed"

        # At a phone's width nothing of the tab runs off the side.
        driver.set_window_size(390, 844)
        fixture.wait_for(lambda: driver.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth;"), 10,
            "the log tab within a phone's width")
        assert element("log-filter").is_displayed() and element("log-download").is_displayed()

        errors = fixture.console_errors(driver)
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

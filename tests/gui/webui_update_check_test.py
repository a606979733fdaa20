#!/usr/bin/python3
"""The update check from the settings page, in a real browser driven by
clicks only: a vudi program on loopback (in a network namespace of its own)
whose debug.txt names a stand-in update server on loopback, and a headless
chromium. Nothing asks the server before the user does; a click on "Check for
a newer version" makes one forced request, and the page shows the offered
version with its address as a link. The offered address is the server's
text: markup in it stays text.

Usage: webui_update_check_test.py <vudi>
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

PASSWORD = "update pw"
PORT = 8892
VERSION = "3141592"
OFFERED = "https://get.example/new <b>version</b>"
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "program",
                      "update_server.py")


def run(vudi):
    fixture.need_browser()
    from selenium.webdriver.common.by import By

    root = tempfile.mkdtemp(prefix="vudi-update-")
    program = None
    server = None
    driver = None
    try:
        port_file = root + "/server.port"
        requests = root + "/requests.txt"
        server = subprocess.Popen([sys.executable, SERVER, port_file, requests, VERSION, OFFERED])
        fixture.wait_for(lambda: fixture.read(port_file).strip(), 30, "the update server")
        debug = '{"update_server": "http://127.0.0.1:%s/"}' % fixture.read(port_file).decode()
        program = fixture.start_with_webui(vudi, root, "updater", PORT, PASSWORD, debug)
        driver = fixture.headless_chromium(root)
        fixture.open_logged_in(driver, "http://127.0.0.1:%d/gui/" % PORT, PASSWORD)

        def element(element_id):
            return driver.find_element(By.ID, element_id)

        fixture.wait_for(lambda: element("tab-folders").is_displayed(), 60, "the folder list")
        driver.find_element(By.CSS_SELECTOR, "#tabs button[data-tab=settings]").click()
        fixture.wait_for(lambda: element("update-check").is_displayed(), 10, "the settings")
        assert not os.path.exists(requests), "the server was asked before the user asked"

        element("update-check").click()
        fixture.wait_for(lambda: VERSION in element("update-result").text, 30, "the offer shown")
        links = element("update-result").find_elements(By.TAG_NAME, "a")
        assert len(links) == 1 and links[0].get_attribute("href").startswith(
            "https://get.example/new"), [link.get_attribute("href") for link in links]
        assert links[0].text == OFFERED, links[0].text
        assert not element("update-result").find_elements(By.TAG_NAME, "b")
        asked = fixture.read(requests).decode().splitlines()
        assert len(asked) == 1 and asked[0].startswith("/cfu.php?") and \
            asked[0].endswith("&forced=1"), asked
        assert element("update-check").is_enabled()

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
        if server is not None:
            server.terminate()
            server.wait(30)
        shutil.rmtree(root, ignore_errors=True)


def main():
    return fixture.namespace_main(__doc__, run)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The Settings page in a real browser, driven by clicks and typing only
(the keyboard opens it), against a vudi program on loopback in a network
namespace of its own, started without a configuration as a new user starts
it. The device's name, full of markup, quotes and a right-to-left mark, is
shown as text; a listening port the program refuses is named; a rate limit
left empty means no limit; the proxy is saved and read back without its
password; the advanced settings table names a refused value and keeps the
setting; the page's login is changed (a wrong current password refused),
after which the old login is refused and the new one opens the page. The
program is restarted while the page is open: the page says it lost the
program and comes back by itself, without a reload. At a phone's width no
page runs off the side. No secret reaches sync.log, and the console holds
no error but the restart's refused connections.

Usage: webui_settings_test.py <vudi>
Exit 77 (skipped) when chromium, its driver, selenium or network namespaces
are missing.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webui_browser_test as fixture  # noqa: E402  (the namespace and the program)

URL = "http://127.0.0.1:8888/gui/"
DEVICE_NAME = "Dev <i>\"q\"</i> 'a' \u202eRTL"
OLD_PASSWORD = "old pw"
NEW_PASSWORD = "new pw 2"
PROXY_PASSWORD = "proxy-secret-9"


def run(vudi):
    fixture.need_browser()
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

    root = tempfile.mkdtemp(prefix="vudi-settings-")
    program = None
    driver = None
    store = root + "/store"
    os.makedirs(store)

    def start_program():
        started = fixture.Program(vudi, root, ["--storage", store, "--webui"])
        fixture.wait_for(lambda: fixture.read(store + "/http.port") == b"8888", 60,
                         "the web UI to listen")
        return started

    try:
        program = start_program()
        driver = fixture.headless_chromium(root)

        def find(element_id):
            return driver.find_element(By.ID, element_id)

        def shown(element_id):
            found = driver.find_elements(By.ID, element_id)
            return bool(found) and found[0].is_displayed()

        def type_into(element_id, text):
            field = find(element_id)
            field.clear()
            field.send_keys(text)

        def js(script, *args):
            return driver.execute_script(script, *args)

        # A new user: the terms and the login that will guard the page.
        driver.get(URL)
        fixture.wait_for(lambda: shown("firstrun"), 30, "the first-run page")
        type_into("fr-user", "admin")
        type_into("fr-pass", OLD_PASSWORD)
        find("fr-agree").click()
        find("fr-submit").click()
        fixture.wait_for(lambda: "Vantrel Vudi" not in driver.title, 30, "the login asked for")
        fixture.open_logged_in(driver, URL, OLD_PASSWORD)
        fixture.wait_for(lambda: shown("tab-folders"), 30, "the folder list")
        # The one refusal so far is the login asked for after the terms.
        asked = fixture.console_errors(driver)
        assert all("status of 401" in e["message"] for e in asked), asked

        # The keyboard opens the Settings tab.
        settings_tab = driver.find_element(By.CSS_SELECTOR, "#tabs button[data-tab='settings']")
        settings_tab.send_keys(Keys.ENTER)
        fixture.wait_for(lambda: shown("settings-form"), 30, "the settings")
        fixture.wait_for(lambda: find("set-name").get_attribute("value"), 30, "the name")

        # The name stays text wherever it is shown.
        type_into("set-name", DEVICE_NAME)
        type_into("set-port", "80")
        find("set-dl").clear()
        type_into("set-ul", "500")
        driver.find_element(By.CSS_SELECTOR, "#settings-form button[type=submit]").click()
        fixture.wait_for(lambda: shown("set-error"), 30, "the port refused")
        refusal = find("set-error").text
        assert refusal.startswith("The listening port stays ") and "1025" in refusal, refusal
        fixture.wait_for(lambda: find("device-name").text == DEVICE_NAME, 30, "the new name")
        assert not driver.find_elements(By.CSS_SELECTOR, "header i"), "the name became markup"
        type_into("set-port", "31234")
        driver.find_element(By.CSS_SELECTOR, "#settings-form button[type=submit]").click()
        fixture.wait_for(lambda: "Settings saved." in find("notice").text, 30, "saved")
        assert not shown("set-error"), find("set-error").text

        # The proxy: its password is never shown back.
        Select(find("px-type")).select_by_value("2")
        type_into("px-addr", "127.0.0.1")
        type_into("px-port", "0")
        driver.find_element(By.CSS_SELECTOR, "#proxy-form button[type=submit]").click()
        fixture.wait_for(lambda: shown("px-error"), 30, "the proxy port refused")
        assert "port from 1 to 65535" in find("px-error").text, find("px-error").text
        type_into("px-port", "1080")
        find("px-auth").click()
        type_into("px-user", "proxy user")
        type_into("px-pass", PROXY_PASSWORD)
        driver.find_element(By.CSS_SELECTOR, "#proxy-form button[type=submit]").click()
        fixture.wait_for(lambda: "Proxy saved." in find("notice").text, 30, "the proxy saved")

        # The advanced settings: a refused value is named and the setting
        # keeps its value; a switch is saved.
        fixture.wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#adv-rows tr"), 30,
                         "the advanced settings")
        kinds = js("return Array.from(document.querySelectorAll('#adv-rows tr'))"
                   ".map(r => [r.dataset.name, r.children[1].textContent]);")
        assert ["log_size", "number"] in kinds, kinds
        log_size = driver.find_element(By.CSS_SELECTOR,
                                       "#adv-rows tr[data-name='log_size'] input")
        before = log_size.get_attribute("value")
        log_size.send_keys(Keys.CONTROL, "a")
        log_size.send_keys("abc", Keys.TAB)
        fixture.wait_for(lambda: shown("adv-error"), 30, "the refused value")
        refused = find("adv-error").text
        assert refused == ("The program refused \"abc\" for log_size: it keeps %s." % before), \
            refused
        switch_name = "rate_limit_local_peers"
        switch = driver.find_element(By.CSS_SELECTOR,
                                     "#adv-rows tr[data-name='%s'] input" % switch_name)
        was = switch.is_selected()
        switch.click()
        fixture.wait_for(lambda: switch_name + " saved." in find("notice").text, 30,
                         "the switch saved")

        # Everything read back after a reload.
        driver.refresh()
        driver.find_element(By.CSS_SELECTOR, "#tabs button[data-tab='settings']").click()
        fixture.wait_for(lambda: find("set-port").get_attribute("value") == "31234", 30,
                         "the port read back")
        assert find("set-name").get_attribute("value") == DEVICE_NAME
        assert find("set-dl").get_attribute("value") == ""
        assert find("set-ul").get_attribute("value") == "500"
        fixture.wait_for(lambda: find("px-addr").get_attribute("value") == "127.0.0.1", 30,
                         "the proxy read back")
        assert find("px-port").get_attribute("value") == "1080"
        assert find("px-user").get_attribute("value") == "proxy user"
        assert find("px-pass").get_attribute("value") == ""
        assert "set" in find("px-pass").get_attribute("placeholder")
        assert PROXY_PASSWORD not in driver.page_source
        fixture.wait_for(lambda: driver.find_elements(
            By.CSS_SELECTOR, "#adv-rows tr[data-name='%s'] input" % switch_name), 30,
            "the advanced settings again")
        switch = driver.find_element(By.CSS_SELECTOR,
                                     "#adv-rows tr[data-name='%s'] input" % switch_name)
        assert switch.is_selected() != was

        # At a phone's width nothing runs off the side.
        driver.set_window_size(390, 844)
        for tab in ("settings", "peers", "log", "folders"):
            driver.find_element(By.CSS_SELECTOR, "#tabs button[data-tab='%s']" % tab).click()
            fixture.wait_for(lambda: shown("tab-" + tab), 10, tab)
            wide = js("return [document.documentElement.scrollWidth, window.innerWidth];")
            assert wide[0] <= wide[1], (tab, wide)
        driver.set_window_size(1100, 900)
        errors = fixture.console_errors(driver)
        assert not errors, errors

        # The program restarts while the page is open.
        js("window.__notReloaded = true;")
        program.stop()
        fixture.wait_for(lambda: "Lost the connection" in find("notice").text, 60,
                         "the page to say it lost the program")
        program = start_program()
        fixture.wait_for(lambda: not shown("notice") or
                         "answers again" in find("notice").text, 90, "the page back")
        fixture.wait_for(lambda: find("device-name").text == DEVICE_NAME, 30, "the name again")
        assert js("return window.__notReloaded === true"), "the page was reloaded"
        # A request in flight when the program stops ends without an answer
        # or is refused while it is down; that is the stop, not a fault.
        gone = ("ERR_CONNECTION_REFUSED", "ERR_EMPTY_RESPONSE", "ERR_CONNECTION_RESET",
                "status of 400")
        errors = [e for e in fixture.console_errors(driver)
                  if not any(word in e["message"] for word in gone)]
        assert not errors, errors

        # The login: a wrong current password is refused; the change makes
        # the old login useless and the new one opens the page.
        driver.find_element(By.CSS_SELECTOR, "#tabs button[data-tab='settings']").click()
        fixture.wait_for(lambda: shown("cred-form"), 30, "the login form")
        type_into("cr-user", "admin")
        type_into("cr-old", "not the password")
        type_into("cr-new", NEW_PASSWORD)
        find("cr-submit").click()
        fixture.wait_for(lambda: shown("cr-error"), 30, "the wrong password refused")
        assert find("cr-error").text.startswith("Cannot change the login: "), \
            find("cr-error").text
        type_into("cr-old", OLD_PASSWORD)
        type_into("cr-new", NEW_PASSWORD)
        find("cr-submit").click()
        # The page reloads with the old login, which is refused now.
        fixture.wait_for(lambda: "Vantrel Vudi" not in driver.title, 60,
                         "the login to be asked for again")
        fixture.open_logged_in(driver, URL, NEW_PASSWORD)
        fixture.wait_for(lambda: shown("tab-folders"), 30, "the page with the new login")

        log = fixture.read(store + "/sync.log").decode("utf-8", "replace")
        for secret in (PROXY_PASSWORD, NEW_PASSWORD, OLD_PASSWORD):
            assert secret not in log, "a secret in sync.log"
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

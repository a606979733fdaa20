#!/usr/bin/python3
"""The web UI's folder list with 100 folders in headless Chromium, beside
Syncthing's own web UI showing 100 folders in the same run.

One vudi shares 100 folders (each with its own secret) and serves its web UI;
one Syncthing shares 100 folders and serves its own. In each, the first
folder syncs while the page is measured: a peer of the same program sends
it a file of --sync-mb MB, asked to send at 2 MB/s (a program may not limit
a peer on its own network; the last line says how far each sync came). Each program runs alone while it is measured, in
the same headless Chromium (Debian's, driven by chromium-driver through
selenium). Figures, for each:
- first full render: from the start of the page load until every folder's
  name shows in the page (the median of --loads fresh loads);
- page CPU: the renderer's main-thread busy time (the DevTools "TaskDuration"
  metric) over --seconds seconds of the open page following its program live,
  in milliseconds per second;
and the ratios vudi / Syncthing (below 1 is cheaper).

usage: bench/webui_folders_bench.py [--vudi PATH] [--seconds N] [--folders N] [--loads N]
                                   [--sync-mb N]
  The program defaults to build/release/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi, which also zips the pages beside it).
  Syncthing is Debian's (/usr/bin/syncthing). Run with Debian's Python
  (/usr/bin/python3), which has python3-selenium.
"""

import argparse
import http.cookiejar
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from syncthing_pair import (BenchError, Process, SyncthingDevice, free_port,  # noqa: E402
                            new_secret, wait_until)

# After start-up each program indexes and saves its new folders first.
SETTLE_SECONDS = 15


def browser(profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--window-size=1280,1000', '--user-data-dir=' + profile):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    driver.set_page_load_timeout(120)
    driver.execute_cdp_cmd('Performance.enable', {})
    return driver


def all_names_shown(driver, names):
    text = driver.execute_script('return document.body ? document.body.innerText : ""')
    return all(name in text for name in names)


def measure(url, names, headers, seconds, loads, profile):
    driver = browser(profile)
    try:
        if headers:
            driver.execute_cdp_cmd('Network.enable', {})
            driver.execute_cdp_cmd('Network.setExtraHTTPHeaders', {'headers': headers})
        renders = []
        for _ in range(loads):
            driver.get('about:blank')
            start = time.monotonic()
            driver.get(url)
            wait_until(lambda: all_names_shown(driver, names), 'every folder in the page',
                       step=0.01)
            renders.append((time.monotonic() - start) * 1000.0)

        def busy():
            metrics = driver.execute_cdp_cmd('Performance.getMetrics', {})['metrics']
            return {m['name']: m['value'] for m in metrics}['TaskDuration']
        before = busy()
        time.sleep(seconds)
        cpu = (busy() - before) * 1000.0 / seconds
        return statistics.median(renders), cpu
    finally:
        driver.quit()


# The peers' upload rate: the sync lasts through the measurement.
RATE_KBPS = 2000


def big_file(path, megabytes):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        for _ in range(megabytes):
            f.write(os.urandom(1 << 20))


def start_vudi_peer(vudi, base, secret, megabytes):
    """A vudi that holds the first folder with a big file; its port."""
    home, store, folder = (os.path.join(base, x) for x in ('home', 'store', 'folder'))
    for path in (home, store):
        os.makedirs(path, exist_ok=True)
    big_file(os.path.join(folder, 'big.bin'), megabytes)
    port = free_port()
    config = os.path.join(base, 'sync.conf')
    with open(config, 'w') as f:
        f.write('{"agree_to_EULA": "yes", "use_upnp": false, "listening_port": %d, '
                '"upload_limit": %d, "shared_folders": [{"secret": "%s", "dir": "%s", '
                '"search_lan": false, "use_relay_server": false, "use_tracker": false}]}' %
                (port, RATE_KBPS, secret, folder))
    proc = Process('vudi-peer', [vudi, '--config', config, '--storage', store],
                   dict(os.environ, HOME=home), os.path.join(base, 'out.txt'))
    return proc, port


def run_vudi(vudi, base, count, seconds, loads, megabytes):
    home, store = os.path.join(base, 'home'), os.path.join(base, 'store')
    for path in (home, store):
        os.makedirs(path, exist_ok=True)
    names = ['folder%03d' % i for i in range(count)]
    secrets = [new_secret() for _ in names]
    port = free_port()
    config = os.path.join(base, 'sync.conf')
    # The web UI manages the folders: a configuration with a web UI names
    # none, and the folders are added through the page's own action.
    with open(config, 'w') as f:
        f.write('{"agree_to_EULA": "yes", "use_upnp": false, "listening_port": 0, '
                '"folder_defaults.use_tracker": false, "folder_defaults.use_relay": false, "folder_defaults.lan_discovery_mode": 0, '
                '"webui": {"listen": "127.0.0.1:%d"}}' % port)
    peer, peer_port = start_vudi_peer(vudi, os.path.join(base, 'peer'), secrets[0], megabytes)
    proc = Process('vudi', [vudi, '--config', config, '--storage', store],
                   dict(os.environ, HOME=home), os.path.join(base, 'out.txt'))
    try:
        wait_until(lambda: os.path.exists(os.path.join(store, 'http.port')),
                   'vudi to serve its web UI', alive=proc.alive)
        gui = 'http://127.0.0.1:%d/gui/' % port
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        page = opener.open(gui + 'token.html', timeout=10).read().decode()
        token = re.search(r"<div id='token'[^>]*>([^<]*)<", page).group(1)
        for name, secret in zip(names, secrets):
            body = urllib.parse.urlencode({'path': os.path.join(base, name), 'secret': secret,
                                           'force': 'true'}).encode()
            opener.open(gui + '?token=%s&action=addsyncfolder&%s' % (token, body.decode()),
                        timeout=30).read()
        first = re.search(r'"folderid":"(\d+)"', opener.open(
            gui + '?token=%s&action=getsyncfolders' % token, timeout=30).read().decode()).group(1)
        opener.open(gui + '?token=%s&action=setknownhosts&id=%s&hosts=127.0.0.1:%d' %
                    (token, first, peer_port), timeout=30).read()
        opener.open(gui + '?token=%s&action=setfolderpref&id=%s&usehosts=true&relay=false&'
                    'usetracker=false&searchlan=false&transferpriority=0' % (token, first),
                    timeout=30).read()
        time.sleep(SETTLE_SECONDS)
        render, cpu = measure('http://127.0.0.1:%d/gui/' % port, names, None, seconds, loads,
                              os.path.join(base, 'chromium'))
        listing = opener.open(gui + '?token=%s&action=getsyncfolders' % token,
                              timeout=30).read().decode()
        record = json.loads(listing)['folders']
        first_record = [f for f in record if f['folderid'] == first][0]
        return render, cpu, '%.0f of %.0f MB' % (first_record['local_size'] / 1e6,
                                                 first_record['size'] / 1e6)
    finally:
        proc.stop()
        peer.stop()


def run_syncthing(syncthing, base, count, seconds, loads, megabytes):
    device = SyncthingDevice(syncthing, base, 'st')
    # The peer holds the first folder, with the big file, and sends it slowly.
    peer = SyncthingDevice(syncthing, base, 'peer')
    names = ['folder%03d' % i for i in range(count)]
    device.configure(names, peer)
    peer.configure(names[:1], device)
    big_file(os.path.join(peer.folder(0), 'big.bin'), megabytes)
    path = os.path.join(peer.home, 'config.xml')
    tree = ET.parse(path)
    options = tree.getroot().find('options')
    for tag in ('maxSendKbps',):
        for old in options.findall(tag):
            options.remove(old)
        ET.SubElement(options, tag).text = str(RATE_KBPS * 8 // 10)
    tree.write(path)
    peer.start()
    device.start()
    try:
        wait_until(lambda: device.idle(names[1:]), 'syncthing folders to be idle',
                   alive=device.proc.alive)
        time.sleep(SETTLE_SECONDS)
        render, cpu = measure('http://127.0.0.1:%d/' % device.gui_port, names, None, seconds,
                              loads, os.path.join(base, 'chromium'))
        status = device.rest('/rest/db/status?folder=' + names[0])
        return render, cpu, '%.0f of %.0f MB' % (status.get('inSyncBytes', 0) / 1e6,
                                                 status.get('globalBytes', 0) / 1e6)
    finally:
        device.stop()
        peer.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(os.path.dirname(HERE), 'build', 'release',
                                                       'vudi'))
    parser.add_argument('--syncthing', default=shutil.which('syncthing') or '/usr/bin/syncthing')
    parser.add_argument('--seconds', type=int, default=60)
    parser.add_argument('--folders', type=int, default=100)
    parser.add_argument('--loads', type=int, default=5)
    parser.add_argument('--sync-mb', type=int, default=300)
    args = parser.parse_args()
    for tool in (args.vudi, args.syncthing, '/usr/bin/chromium', '/usr/bin/chromedriver'):
        if not os.path.exists(tool):
            sys.exit('missing: %s (see --help)' % tool)
    base = tempfile.mkdtemp(prefix='webui_folders_bench.')
    try:
        ours = run_vudi(args.vudi, os.path.join(base, 'vudi'), args.folders, args.seconds,
                        args.loads, args.sync_mb)
        theirs = run_syncthing(args.syncthing, os.path.join(base, 'syncthing'), args.folders,
                               args.seconds, args.loads, args.sync_mb)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print('%d folders, headless chromium, median of %d loads, CPU over %d s' %
          (args.folders, args.loads, args.seconds))
    print('the syncing folder at the end: vudi %s | syncthing %s' % (ours[2], theirs[2]))
    print('first full render  vudi %.0f ms | syncthing %.0f ms | ratio %.2f' %
          (ours[0], theirs[0], ours[0] / theirs[0]))
    print('page CPU           vudi %.1f ms/s | syncthing %.1f ms/s | ratio %.2f' %
          (ours[1], theirs[1], ours[1] / theirs[1] if theirs[1] else float('inf')))


if __name__ == '__main__':
    try:
        main()
    except BenchError as error:
        sys.exit(str(error))

#!/usr/bin/env python3
"""The web UI's pages in Chromium beside the same content served as a static
page by nginx, in the same run.

Two views, each with real programs on loopback (trackers, relays, LAN search
and port mapping off):
- the folder list of a vudi sharing --folders folders (empty, each with its
  own secret);
- the detail of a folder with --files files in progress: a guest joins an
  owner's folder of that many small files, the owner's upload held at 100 kB/s
  so the files stay in progress while they are measured.

For each view the live page is opened in a fresh headless Chromium and timed
from the navigation's start to the moment its content is in the document (a
mutation observer placed before the page's own script runs); then one live
update (the page's own refresh, answered by the program) is timed. The page
as rendered is saved without its script and served by nginx; it is opened in
a fresh Chromium the same way, and its reload stands for the update. Memory
is the resident size of the tab's renderer processes after a garbage
collection. The figures are medians over --runs runs and their ratios
(live / static; the aims are time at most 2, memory at most 1.5).

usage: bench/webui_pages_bench.py [--vudi PATH] [--folders N] [--files N] [--runs N]
                                   [--only list|detail] [--profile]
  The program defaults to build/release/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi). Needs chromium, chromium-driver,
  python3-selenium (Debian's /usr/bin/python3) and nginx.
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from syncthing_pair import BenchError, Process, free_port, new_secret, wait_until  # noqa: E402

PASSWORD = 'bench pw'
LOGIN = 'Basic ' + base64.b64encode(('admin:' + PASSWORD).encode()).decode()
# Set before any script of the page runs: the time at which the view's
# content is first in the document.
OBSERVER = """
window.__ready = null;
const __check = () => {
  if (window.__ready !== null) return;
  const want = window.__want || {};
  // The view opened by a click, made as soon as its button is there (as a
  // user would, without the wait of a poll from outside).
  const button = want.click && !window.__clicked ? document.querySelector(want.click) : null;
  if (button) { window.__clicked = true; setTimeout(() => button.click(), 0); }
  const count = document.querySelectorAll(want.selector || '#none').length;
  if (want.selector && count >= want.count) window.__ready = performance.now();
};
new MutationObserver(__check).observe(document, {childList: true, subtree: true});
document.addEventListener('DOMContentLoaded', __check);
"""


def program(vudi, root, name, web_port=None, folders=None, extra=None):
    """A program with its web UI on `web_port` (its folders then added
    through the pages' actions), or with `folders` from its configuration."""
    os.makedirs(root + '/store', exist_ok=True)
    os.makedirs(root + '/home', exist_ok=True)
    config = {'agree_to_EULA': 'yes', 'storage_path': root + '/store', 'device_name': name,
              'listening_port': free_port(), 'use_upnp': False}
    if web_port:
        config['webui'] = {'listen': '127.0.0.1:%d' % web_port, 'login': 'admin',
                           'password': PASSWORD}
    else:
        config['shared_folders'] = folders
    config.update(extra or {})
    with open(root + '/sync.conf', 'w') as f:
        json.dump(config, f)
    env = dict(os.environ, HOME=root + '/home')
    started = Process(name, [vudi, '--config', root + '/sync.conf'], env, root + '/out.txt')
    if web_port:
        wait_until(lambda: os.path.exists(root + '/store/http.port'), name + "'s web UI",
                   alive=started.alive)
    return started, config['listening_port']


class Actions:
    """The pages' actions, asked as the page asks them."""

    def __init__(self, port):
        import urllib.request
        self.request = urllib.request
        self.base = 'http://127.0.0.1:%d/gui/' % port
        self.origin = 'http://127.0.0.1:%d' % port
        ask = self.request.Request(self.base + 'token.html', headers={'Authorization': LOGIN})
        with self.request.urlopen(ask, timeout=30) as answer:
            page = answer.read().decode()
            self.cookie = answer.headers.get('Set-Cookie', '').split(';')[0]
        self.token = re.search(r"<div id='token'[^>]*>([^<]*)</div>", page).group(1)

    def __call__(self, action, **params):
        # A multipart body, as the page's FormData sends it.
        boundary = 'benchboundary7e3f'
        body = b''.join(b'--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                        % (boundary.encode(), key.encode(), str(value).encode())
                        for key, value in params.items()) + b'--%s--\r\n' % boundary.encode()
        ask = self.request.Request(
            self.base + '?token=%s&action=%s' % (self.token, action), method='POST', data=body,
            headers={'Authorization': LOGIN, 'Cookie': self.cookie, 'Origin': self.origin,
                     'Content-Type': 'multipart/form-data; boundary=' + boundary})
        try:
            with self.request.urlopen(ask, timeout=60) as answer:
                return json.loads(answer.read() or b'{}')
        except self.request.HTTPError as refused:
            raise BenchError('%s refused: %s' % (action, refused.read()[:300]))


def folder_entry(path, secret, hosts=()):
    os.makedirs(path, exist_ok=True)
    return {'secret': secret, 'dir': path, 'use_relay_server': False, 'use_tracker': False,
            'search_lan': False, 'known_hosts': list(hosts)}


def add_folder(actions, path, secret, hosts=''):
    """A folder added as the page adds it, then only its known hosts."""
    os.makedirs(path, exist_ok=True)
    answer = actions('addsyncfolder', path=path, secret=secret, force='true')
    folder = (answer.get('value') or {}).get('folderid') or answer.get('folderid')
    if not folder:
        raise BenchError('the folder was not added: %s' % answer)
    actions('setfolderpref', id=folder, relay='false', usetracker='false', searchlan='false',
            usehosts='true', transferpriority=0)
    if hosts:
        actions('setknownhosts', id=folder, hosts=hosts)
    return folder


def browser(root):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--window-size=1100,900', '--user-data-dir=' + root):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
    driver.set_page_load_timeout(120)
    driver.execute_cdp_cmd('Network.enable', {})
    driver.execute_cdp_cmd('Network.setExtraHTTPHeaders', {'headers': {'Authorization': LOGIN}})
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': OBSERVER})
    return driver


def renderer_rss(driver):
    """Resident KiB of the browser's renderer processes (the descendants of
    its driver that run pages), after a garbage collection."""
    driver.execute_cdp_cmd('HeapProfiler.collectGarbage', {})
    time.sleep(0.5)
    children = {}
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % pid) as f:
                parent = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(pid))
    total = 0
    pending = [driver.service.process.pid]
    while pending:
        pid = pending.pop()
        pending.extend(children.get(pid, []))
        try:
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                # Chromium rewrites its title: the arguments may be one text.
                argv = f.read()
            with open('/proc/%d/status' % pid) as f:
                status = f.read()
        except OSError:
            continue
        if b'--type=renderer' not in argv or b'--top-chrome-webui' in argv:
            continue
        match = re.search(r'VmRSS:\s+(\d+)', status)
        total += int(match.group(1)) if match else 0
    return total


def open_timed(driver, url, selector, count, before=None, click=None):
    """Milliseconds from the navigation's start to `count` matches of
    `selector` in the document (after a click on `click` when given)."""
    want = {'selector': selector, 'count': count}
    if click:
        want['click'] = click
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {
        'source': 'window.__want = %s;' % json.dumps(want)})
    driver.get(url)
    if before:
        before(driver)
    try:
        wait_until(lambda: driver.execute_script('return window.__ready'), selector, limit=120,
                   step=0.05)
    except BenchError:
        print(driver.execute_script(
            'return [window.__ready, window.__want, document.querySelectorAll(arguments[0])'
            '.length, document.title, document.body ? document.body.innerText.slice(0, 300) : ""]',
            selector), file=sys.stderr)
        raise
    return driver.execute_script('return window.__ready')


def measure(root, live_url, static_root, selector, count, runs, prepare=None, update=None,
            click=None):
    """Median (first paint ms, update ms, renderer KiB) of the live page and
    of its static copy."""
    live, static = [], []
    html = None
    for run in range(runs):
        profile = '%s/chromium-live-%d' % (root, run)
        driver = browser(profile)
        try:
            step('live page, run %d' % run)
            first = open_timed(driver, live_url, selector, count, prepare, click)
            if PROFILE and run == 0:
                print_timeline(driver, first)
            started = time.perf_counter()
            driver.execute_async_script(update)
            updated = 1000 * (time.perf_counter() - started)
            live.append((first, updated, renderer_rss(driver)))
            if html is None:
                html = driver.execute_script(
                    "const copy = document.documentElement.cloneNode(true);"
                    "for (const s of copy.querySelectorAll('script')) s.remove();"
                    "const meta = copy.querySelector('meta[http-equiv]'); if (meta) meta.remove();"
                    "return '<!DOCTYPE html>' + copy.outerHTML;")
        finally:
            driver.quit()
    with open(static_root + '/index.html', 'w') as f:
        f.write(html)
    nginx_port = free_port()
    conf = static_root + '/nginx.conf'
    with open(conf, 'w') as f:
        f.write('daemon off; pid %s/nginx.pid; error_log %s/error.log;\n'
                'events {}\nhttp { access_log off; include /etc/nginx/mime.types;\n'
                ' server { listen 127.0.0.1:%d; root %s; } }\n'
                % (static_root, static_root, nginx_port, static_root))
    nginx = subprocess.Popen(['nginx', '-c', conf, '-p', static_root],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = 'http://127.0.0.1:%d/index.html' % nginx_port
        wait_until(lambda: subprocess.run(['curl', '-sf', '-o', '/dev/null', url]).returncode == 0,
                   'nginx')
        for run in range(runs):
            profile = '%s/chromium-static-%d' % (root, run)
            driver = browser(profile)
            try:
                first = open_timed(driver, url, selector, count)
                started = time.perf_counter()
                open_timed(driver, url, selector, count)
                updated = 1000 * (time.perf_counter() - started)
                static.append((first, updated, renderer_rss(driver)))
            finally:
                driver.quit()
    finally:
        nginx.terminate()
        nginx.wait()
    median = lambda rows, i: statistics.median(r[i] for r in rows)  # noqa: E731
    return [median(live, i) for i in range(3)], [median(static, i) for i in range(3)]


# With --profile: the first live run's requests, each with when it started
# and ended, up to the first paint, so the wait it is made of shows.
PROFILE = False


def print_timeline(driver, first):
    entries = driver.execute_script(
        "return performance.getEntriesByType('resource').concat("
        "performance.getEntriesByType('navigation')).map(e => [e.name, e.startTime,"
        " e.responseEnd, e.transferSize || 0]);")
    print('profile: first paint at %.1f ms' % first)
    for name, start, end, size in sorted(entries, key=lambda e: e[1]):
        if start > first:
            continue
        action = re.search(r'action=([a-z]+)', name)
        label = action.group(1) if action else name.split('?')[0].rsplit('/', 1)[-1] or name
        print('profile: %-22s %8.1f .. %8.1f ms  %9d bytes' % (label, start, end, size))


def step(text):
    print('.. ' + text, file=sys.stderr, flush=True)


def report(name, live, static):
    labels = ('first paint ms', 'live update ms', 'renderer KiB')
    aims = (2.0, 2.0, 1.5)
    for label, a, b, aim in zip(labels, live, static, aims):
        ratio = a / b if b else float('inf')
        print('%-14s %-15s live %10.1f  static %10.1f  ratio %5.2f (aim <= %.1f)'
              % (name, label, a, b, ratio, aim))


REFRESH = ("const done = arguments[arguments.length - 1];"
           "refresh().then(() => done(true), () => done(false));")
DETAIL = ("const done = arguments[arguments.length - 1];"
          "refreshDetail().then(() => done(true), () => done(false));")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--vudi', default=os.path.join(HERE, '..', 'build', 'release', 'vudi'))
    parser.add_argument('--folders', type=int, default=500)
    parser.add_argument('--files', type=int, default=10000)
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--only', choices=('list', 'detail'), help='measure one view')
    parser.add_argument('--profile', action='store_true',
                        help="print the first live run's requests up to its first paint")
    args = parser.parse_args()
    global PROFILE
    PROFILE = args.profile
    # Stopped from outside, the programs and browsers still go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    for tool in ('/usr/bin/chromium', '/usr/bin/chromedriver', '/usr/sbin/nginx'):
        if not os.path.exists(tool):
            raise BenchError(tool + ' is needed')
    root = tempfile.mkdtemp(prefix='vudi-pages-bench-')
    # nginx's workers read the static copies as another user.
    os.chmod(root, 0o755)
    processes = []
    try:
        if args.only != 'detail':
            measure_list(args, root, processes)
        if args.only != 'list':
            measure_detail(args, root, processes)
    finally:
        for process in processes:
            process.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


def measure_list(args, root, processes):
    """The folder list of a program holding --folders folders."""
    web = free_port()
    listing, _ = program(os.path.abspath(args.vudi), root + '/list', 'list', web)
    processes.append(listing)
    actions = Actions(web)
    step('adding %d folders' % args.folders)
    for i in range(args.folders):
        add_folder(actions, '%s/list/f%03d' % (root, i), new_secret())
    os.makedirs(root + '/static-list')
    shutil.copy(os.path.join(HERE, '..', 'sync', 'gui', 'html', 'app.css'),
                root + '/static-list/app.css')
    step('measuring the folder list')
    live, static = measure(root, 'http://127.0.0.1:%d/gui/' % web, root + '/static-list',
                           '#folders li.card', args.folders, args.runs, update=REFRESH)
    report('folder list', live, static)
    listing.stop()
    processes.remove(listing)


def measure_detail(args, root, processes):
    """A folder's detail while --files files are in progress."""
    secret = new_secret()
    owner_dir = root + '/owner/folder'
    os.makedirs(owner_dir)
    for i in range(args.files):
        with open('%s/file%05d.txt' % (owner_dir, i), 'wb') as f:
            f.write(os.urandom(1024))
    guest_web = free_port()
    owner, owner_port = program(os.path.abspath(args.vudi), root + '/owner', 'owner',
                                folders=[folder_entry(owner_dir, secret)],
                                extra={'upload_limit': 100, 'rate_limit_local_peers': True})
    processes.append(owner)
    guest, _ = program(os.path.abspath(args.vudi), root + '/guest', 'guest', guest_web)
    processes.append(guest)
    add_folder(Actions(guest_web), root + '/guest/folder', secret,
               '127.0.0.1:%d' % owner_port)
    os.makedirs(root + '/static-detail')
    shutil.copy(os.path.join(HERE, '..', 'sync', 'gui', 'html', 'app.css'),
                root + '/static-detail/app.css')


    step('waiting for files in progress')
    # The guest has met the owner and has files to receive.
    import urllib.request
    wait_until(lambda: queued(urllib.request, guest_web) >= min(args.files, 50) // 2,
               'files in progress', limit=900, step=1)
    live, static = measure(root, 'http://127.0.0.1:%d/gui/' % guest_web,
                           root + '/static-detail', '#fd-queue li', 1, args.runs,
                           update=DETAIL, click='#folders li.card .folder-details')
    report('folder detail', live, static)
    print('files still to receive at the end: %d' % queued(urllib.request, guest_web))


def queued(urllib_request, port):
    """The guest's files still to receive, as its pages read them."""
    base = 'http://127.0.0.1:%d/gui/' % port
    try:
        request = urllib_request.Request(base + 'token.html', headers={'Authorization': LOGIN})
        with urllib_request.urlopen(request, timeout=10) as answer:
            page = answer.read().decode()
            cookie = answer.headers.get('Set-Cookie', '').split(';')[0]
        token = re.search(r"<div id='token'[^>]*>([^<]*)</div>", page).group(1)
        request = urllib_request.Request(
            base + '?token=%s&action=getsyncfolders' % token, method='POST', data=b'',
            headers={'Authorization': LOGIN, 'Cookie': cookie,
                     'Origin': 'http://127.0.0.1:%d' % port})
        with urllib_request.urlopen(request, timeout=10) as answer:
            folders = json.loads(answer.read()).get('folders', [])
        return max([int(f.get('queue_download_files', 0)) for f in folders] or [0])
    except Exception:  # noqa: BLE001  (not up yet)
        return 0


if __name__ == '__main__':
    sys.exit(main())

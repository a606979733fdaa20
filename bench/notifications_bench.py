#!/usr/bin/env python3
"""The cost of a long notification list: two vudi programs, each with a
device folder of its own, one holding 10,000 access-change notifications in
its device folder and one holding none, side by side in the same run.

Printed:
  - each program's CPU time over the idle period and their ratio (aim: at
    most 1.05);
  - the growth of resident memory against the records' stored size (aim: at
    most 2x the bytes of the stored records);
  - the median time of the page action that lists the notifications beside
    the median time `python3 -m json.tool` takes to read and rewrite the same
    reply, and their ratio (aim: at most 2).

The device folder is made by the tests' device folder driver (the program
itself offers no way to make one yet); the records are then written into its
"notifications" folder as another device would have, and the program is
started again on them.

usage: bench/notifications_bench.py [--vudi PATH] [--driver PATH]
                                    [--records N] [--seconds S] [--rounds N]
                                    [--keep]
  The program defaults to build/bench/vudi, the driver to
  vudi_device_folder_driver beside it (or under its tests/ folder): cmake -S .
  -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_TESTS=OFF
  -DVUDI_BENCH=ON && ninja -C build/bench vudi vudi_device_folder_driver.
  The aims are for --seconds 600 (the default).
  Both programs keep to this machine: the benchmark runs itself in a network
  namespace of its own with only loopback (unshare -n; as root), and the
  programs have no UPnP and no folder but their device folder, whose only
  known host is a closed local port. The records are written before the
  program starts, so it first indexes them as files of its device folder;
  the idle period is measured after that.
"""

import argparse
import base64
import glob
import http.cookiejar
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from syncthing_pair import BenchError, Process, free_port, usage, wait_until  # noqa: E402

LOGIN = ('admin', 'bench pass')


def bencode(value):
    if isinstance(value, int):
        return b'i%de' % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b'%d:%s' % (len(value), value)
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b'd' + b''.join(bencode(k) + bencode(v) for k, v in items) + b'e'
    raise TypeError(value)


class Device:
    def __init__(self, work, name, vudi, driver):
        self.dir = os.path.join(work, name)
        self.vudi, self.driver = vudi, driver
        for sub in ('', 'home', 'store'):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.port = free_port()
        self.config = os.path.join(self.dir, 'sync.conf')
        with open(self.config, 'w') as f:
            f.write('{"agree_to_EULA": "yes", "listening_port": %d, "use_upnp": false, '
                    '"webui": {"listen": "127.0.0.1:0", "login": "%s", "password": "%s"}}'
                    % (self.port, LOGIN[0], LOGIN[1]))
        self.process = None
        self.opener = None
        self.token = None

    def start(self, leading=()):
        env = dict(os.environ, HOME=os.path.join(self.dir, 'home'))
        program = self.driver if leading else self.vudi
        port_file = os.path.join(self.dir, 'store', 'http.port')
        if os.path.exists(port_file):
            os.unlink(port_file)
        self.process = Process(os.path.basename(self.dir),
                               [program, *leading, '--config', self.config, '--storage',
                                os.path.join(self.dir, 'store')],
                               env, os.path.join(self.dir, 'out.txt'))

    def stop(self):
        if self.process:
            self.process.stop()
            self.process = None

    def device_folder(self):
        found = glob.glob(os.path.join(self.dir, 'store', '.SyncUser*'))
        return found[0] if found else None

    def make_device_folder(self):
        secret_file = os.path.join(self.dir, 'secret.txt')
        self.start(['--md-create', secret_file, '--md-known-host', '127.0.0.1:%d' % free_port()])
        wait_until(lambda: os.path.exists(secret_file) and os.path.getsize(secret_file) > 0,
                   'the device folder of ' + self.dir, alive=self.process.alive)
        wait_until(self.device_folder, 'the device folder on disk')
        self.stop()

    def open_session(self):
        port_file = os.path.join(self.dir, 'store', 'http.port')
        wait_until(lambda: os.path.exists(port_file) and open(port_file).read().strip(),
                   'the web UI port', alive=self.process.alive)
        self.http = 'http://127.0.0.1:%s' % open(port_file).read().strip()
        jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        auth = base64.b64encode(('%s:%s' % LOGIN).encode()).decode()
        self.headers = {'Authorization': 'Basic ' + auth}

        def token():
            try:
                page = self.get('/gui/token.html').decode()
            except OSError:
                return None
            marker = "<div id='token' style='display:none;'>"
            at = page.find(marker)
            return page[at + len(marker):page.find('<', at + len(marker))] if at >= 0 else None
        self.token = wait_until(token, 'a session token', alive=self.process.alive)

    def get(self, path):
        request = urllib.request.Request(self.http + path, headers=self.headers)
        with self.opener.open(request, timeout=120) as response:
            return response.read()

    def action(self, name):
        return self.get('/gui/?token=%s&action=%s' % (self.token, name))


def write_records(folder, count):
    """`count` access-change records as another device writes them; their
    stored bytes."""
    directory = os.path.join(folder, 'notifications')
    os.makedirs(directory, exist_ok=True)
    now = int(time.time())
    total = 0
    for i in range(count):
        record = bencode({'md_id': str(10 ** 15 + i), 'md_type': 'acl', 'md_date': now,
                          'md_used': 0, 'md_ttl': now + 20 * 86400, 'acltime': now - i,
                          'folderid': 1000 + i, 'access': 2 + i % 2,
                          'foldername': 'Project folder %05d' % i})
        with open(os.path.join(directory, '%d.dat' % (10 ** 15 + i)), 'wb') as f:
            f.write(record)
        total += len(record)
    return total


def in_own_network():
    """Runs this script again in a network namespace with only loopback."""
    if os.environ.get('NOTIFICATIONS_BENCH_NETNS') or os.geteuid() != 0:
        return
    os.environ['NOTIFICATIONS_BENCH_NETNS'] = '1'
    os.execvp('unshare', ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


def log_count(device, text):
    try:
        with open(os.path.join(device.dir, 'store', 'sync.log'), 'rb') as f:
            return f.read().count(text)
    except OSError:
        return 0


def main():
    in_own_network()
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(ROOT, 'build', 'bench', 'vudi'))
    parser.add_argument('--driver')
    parser.add_argument('--records', type=int, default=10000)
    parser.add_argument('--seconds', type=int, default=600)
    parser.add_argument('--rounds', type=int, default=20)
    parser.add_argument('--keep', action='store_true', help='keep the work folder (its logs)')
    args = parser.parse_args()
    driver = args.driver
    if driver is None:
        beside = os.path.dirname(args.vudi)
        driver = os.path.join(beside, 'vudi_device_folder_driver')
        if not os.path.exists(driver):
            driver = os.path.join(beside, 'tests', 'vudi_device_folder_driver')
    for path in (args.vudi, driver):
        if not os.access(path, os.X_OK):
            raise BenchError('not found: ' + path)
    work = tempfile.mkdtemp(prefix='notifications-bench.')
    devices = []
    try:
        held = Device(work, 'held', args.vudi, driver)
        empty = Device(work, 'empty', args.vudi, driver)
        devices = [held, empty]
        for device in devices:
            device.make_device_folder()
        stored = write_records(held.device_folder(), args.records)
        for device in devices:
            device.start()
        for device in devices:
            device.open_session()
        listing = wait_until(lambda: held.action('getnotifications').count(b'"type":"acl"')
                             >= args.records and held.action('getnotifications'),
                             'the records listed', limit=600)
        # The record files are indexed as files of the device folder first.
        wait_until(lambda: log_count(held, b'tf completed') >= args.records,
                   'the device folder indexed', limit=1800, step=1)
        time.sleep(10)
        before = {d: usage(d.process.pid) for d in devices}
        time.sleep(args.seconds)
        after = {d: usage(d.process.pid) for d in devices}
        cpu = {d: after[d][2] - before[d][2] for d in devices}
        print('records: %d, stored: %d bytes' % (args.records, stored))
        print('CPU over %d s: with records %.2f s, without %.2f s, ratio %.3f (aim <= 1.05)'
              % (args.seconds, cpu[held], cpu[empty], cpu[held] / max(cpu[empty], 0.01)))
        growth = (after[held][1] - after[empty][1]) * 1024
        print('resident memory: with records %d KiB, without %d KiB, growth %.2fx the stored '
              'bytes (aim <= 2)' % (after[held][1], after[empty][1], growth / stored))

        reply = os.path.join(work, 'reply.json')
        with open(reply, 'wb') as f:
            f.write(listing)
        action_times, tool_times = [], []
        for _ in range(args.rounds):
            start = time.perf_counter()
            held.action('getnotifications')
            action_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            subprocess.run([sys.executable, '-m', 'json.tool', reply], check=True,
                           stdout=subprocess.DEVNULL)
            tool_times.append(time.perf_counter() - start)
        action, tool = statistics.median(action_times), statistics.median(tool_times)
        print('listing %d records (%d bytes): page action %.1f ms, json.tool %.1f ms, ratio '
              '%.2f (aim <= 2)' % (args.records, len(listing), action * 1000, tool * 1000,
                                   action / tool))
    finally:
        for device in devices:
            device.stop()
        if args.keep:
            print('kept: ' + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    try:
        main()
    except BenchError as error:
        sys.exit('notifications_bench: %s' % error)

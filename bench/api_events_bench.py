#!/usr/bin/env python3
"""Time from a file written in a folder to its event reaching a waiting long
poll, beside Syncthing's /rest/events long poll for the same change in the
same run.

One vudi shares one folder and one Syncthing shares one folder (its file
system watcher on, with its shortest delay of one second). For each program
in turn, 50 times: a client parks a long poll that knows the newest event
(GET /api/v2/events?id=<newest>; GET /rest/events?since=<newest>, where
LocalIndexUpdated names a locally found file), a new small file is written into the folder, and the
time until the poll's answer names that file is taken. Printed: the median
and the largest of the 50 for each program, and the ratio of the medians
(vudi / Syncthing; below 1 is faster).

usage: bench/api_events_bench.py [--vudi PATH] [--rounds N]
  The program defaults to build/release/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi). Syncthing is Debian's (/usr/bin/syncthing).
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from syncthing_pair import (BenchError, Process, SyncthingDevice, free_port,  # noqa: E402
                            new_secret, wait_until)

# After start-up each program indexes its folder and settles.
SETTLE_SECONDS = 10
# A parked poll is given this long to reach the program before the file is
# written (both programs' polls are parked the same way).
PARK_SECONDS = 0.3
POLL_TIMEOUT = 60


def get_json(url, headers=None, timeout=10):
    request = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(request, timeout=timeout) as response:
        return json.load(response)


def measure(rounds, folder, newest, poll_names):
    """Latencies (ms) of `rounds` changes: `newest()` gives the id to wait
    from, `poll_names(since)` one long poll's (names seen, new since)."""
    times = []
    for i in range(rounds):
        name = 'event%03d.txt' % i
        since = newest()
        found = threading.Event()
        box = {}

        def wait(since=since, name=name):
            while not found.is_set():
                try:
                    names, since = poll_names(since)
                except Exception:
                    # A poll the server ended early is asked again.
                    time.sleep(0.01)
                    continue
                if name in names:
                    box['at'] = time.monotonic()
                    found.set()
        poller = threading.Thread(target=wait, daemon=True)
        poller.start()
        time.sleep(PARK_SECONDS)
        start = time.monotonic()
        with open(os.path.join(folder, name), 'w') as f:
            f.write('change %d\n' % i)
        if not found.wait(POLL_TIMEOUT):
            raise BenchError('no event for %s within %d s' % (name, POLL_TIMEOUT))
        times.append((box['at'] - start) * 1000.0)
        # The next change is a change of its own, not folded into this one.
        time.sleep(0.2)
    return times


def run_vudi(vudi, base, rounds):
    home, store, folder = (os.path.join(base, n) for n in ('home', 'store', 'folder'))
    for path in (home, store, folder):
        os.makedirs(path, exist_ok=True)
    port = free_port()
    config = os.path.join(base, 'sync.conf')
    with open(config, 'w') as f:
        f.write('{"agree_to_EULA": "yes", "use_upnp": false, "listening_port": 0, '
                '"folder_defaults.use_tracker": false, "folder_defaults.use_relay": false, "folder_defaults.lan_discovery_mode": 0, '
                '"client_api_enabled": true, "client_api_port": %d, "shared_folders": '
                '[{"secret": "%s", "dir": "%s", "search_lan": false, "use_relay_server": false, '
                '"use_tracker": false}]}' % (port, new_secret(), folder))
    proc = Process('vudi', [vudi, '--config', config, '--storage', store],
                   dict(os.environ, HOME=home), os.path.join(base, 'out.txt'))
    api = 'http://127.0.0.1:%d/api/v2/events' % port
    try:
        def listed():
            try:
                return len(get_json('http://127.0.0.1:%d/api/v2/folders' % port)
                           ['data']['folders']) == 1
            except Exception:
                return False
        wait_until(listed, 'vudi to list its folder', alive=proc.alive)
        time.sleep(SETTLE_SECONDS)

        def newest():
            # A poll with an id the queue does not hold answers at once.
            return get_json(api + '?id=-7')['data']['id']

        def poll_names(since):
            data = get_json('%s?id=%d' % (api, since), timeout=POLL_TIMEOUT)['data']
            return [e.get('path') for e in data['events']], data['id']
        return measure(rounds, folder, newest, poll_names)
    finally:
        proc.stop()


def run_syncthing(syncthing, base, rounds):
    device = SyncthingDevice(syncthing, base, 'st')
    peer = SyncthingDevice(syncthing, base, 'peer')
    device.configure(['bench0'], peer)
    device.start()
    headers = {'X-API-Key': device.api_key}
    rest = 'http://127.0.0.1:%d/rest/events' % device.gui_port
    try:
        wait_until(lambda: device.idle(['bench0']), 'syncthing folder to be idle',
                   alive=device.proc.alive)
        time.sleep(SETTLE_SECONDS)

        def newest():
            events = get_json(rest + '?since=0&limit=1&timeout=1', headers)
            return events[-1]['id'] if events else 0

        def poll_names(since):
            # The default feed (a filtered one numbers its events apart).
            events = get_json('%s?since=%d&timeout=%d' % (rest, since, POLL_TIMEOUT), headers,
                              timeout=POLL_TIMEOUT + 5)
            last = max([since] + [e['id'] for e in events])
            return [n for e in events if e.get('type') == 'LocalIndexUpdated'
                    for n in e.get('data', {}).get('filenames', [])], last
        return measure(rounds, device.folder(0), newest, poll_names)
    finally:
        device.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(os.path.dirname(HERE), 'build', 'release',
                                                       'vudi'))
    parser.add_argument('--syncthing', default=shutil.which('syncthing') or '/usr/bin/syncthing')
    parser.add_argument('--rounds', type=int, default=50)
    args = parser.parse_args()
    for tool in (args.vudi, args.syncthing):
        if not tool or not os.path.exists(tool):
            sys.exit('missing: %s (see --help)' % tool)
    base = tempfile.mkdtemp(prefix='api_events_bench.')
    try:
        ours = run_vudi(args.vudi, os.path.join(base, 'vudi'), args.rounds)
        print('vudi done: median %.1f ms' % statistics.median(ours), flush=True)
        theirs = run_syncthing(args.syncthing, os.path.join(base, 'syncthing'), args.rounds)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    v50, s50 = statistics.median(ours), statistics.median(theirs)
    print('file written -> event at a waiting long poll, %d changes each' % args.rounds)
    print('vudi      median %.1f ms  largest %.1f ms' % (v50, max(ours)))
    print('syncthing median %.1f ms  largest %.1f ms' % (s50, max(theirs)))
    print('ratio of medians (vudi / syncthing): %.2f' % (v50 / s50))


if __name__ == '__main__':
    try:
        main()
    except BenchError as error:
        sys.exit(str(error))

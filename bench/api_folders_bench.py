#!/usr/bin/env python3
"""The local API's folder reads with 100 folders, beside Syncthing answering
the same questions in the same run.

One vudi shares 100 folders (empty, each with its own secret) and answers
GET /api/v2/folders (the list with each folder's record) and
GET /api/v2/folders/<id> (one folder); one Syncthing shares 100 folders and
answers GET /rest/config/folders (the list) and GET /rest/db/status?folder=
(one folder's state). Each program runs alone while it is measured. The
client is wrk over one kept-alive connection, one request at a time, as a
script asks: the figures are the median and the 99th percentile of the
request latency wrk reports, and their ratios (vudi / Syncthing; below 1 is
faster).

usage: bench/api_folders_bench.py [--vudi PATH] [--seconds N] [--folders N]
  The program defaults to build/release/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi). Syncthing is Debian's (/usr/bin/syncthing).
  Needs wrk.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from syncthing_pair import (BenchError, Process, SyncthingDevice, free_port,  # noqa: E402
                            new_secret, wait_until)

UNITS = {'us': 1e-3, 'ms': 1.0, 's': 1000.0}
# After start-up, each program first indexes, saves and connects its new
# folders; the questions are asked once that has settled.
SETTLE_SECONDS = 20


def latency(url, seconds, headers=()):
    """(median ms, p99 ms, requests) of one connection asking in turn."""
    argv = ['wrk', '-t1', '-c1', '-d%ds' % seconds, '--latency']
    for header in headers:
        argv += ['-H', header]
    out = subprocess.run(argv + [url], check=True, capture_output=True, text=True).stdout
    figures = {}
    for percent in ('50', '99'):
        match = re.search(r'^\s*%s%%\s+([\d.]+)(us|ms|s)\s*$' % percent, out, re.M)
        if not match:
            raise BenchError('wrk gave no %s%% figure:\n%s' % (percent, out))
        figures[percent] = float(match.group(1)) * UNITS[match.group(2)]
    requests = re.search(r'(\d+) requests in', out)
    errors = re.search(r'Non-2xx or 3xx responses: (\d+)', out)
    if errors:
        raise BenchError('%s answered %s errors' % (url, errors.group(1)))
    return figures['50'], figures['99'], int(requests.group(1)) if requests else 0


def get_json(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.load(response)


def run_vudi(vudi, base, count, seconds):
    home, store = os.path.join(base, 'home'), os.path.join(base, 'store')
    for path in (home, store):
        os.makedirs(path, exist_ok=True)
    folders = []
    for i in range(count):
        path = os.path.join(base, 'folder%d' % i)
        os.makedirs(path, exist_ok=True)
        folders.append('{"secret": "%s", "dir": "%s", "search_lan": false, '
                       '"use_relay_server": false, "use_tracker": false}' % (new_secret(), path))
    port = free_port()
    config = os.path.join(base, 'sync.conf')
    with open(config, 'w') as f:
        f.write('{"agree_to_EULA": "yes", "use_upnp": false, "listening_port": 0, '
                '"folder_defaults.use_tracker": false, "folder_defaults.use_relay": false, "folder_defaults.lan_discovery_mode": 0, '
                '"client_api_enabled": true, "client_api_port": %d, "shared_folders": [%s]}' %
                (port, ', '.join(folders)))
    env = dict(os.environ, HOME=home)
    proc = Process('vudi', [vudi, '--config', config, '--storage', store], env,
                   os.path.join(base, 'out.txt'))
    try:
        api = 'http://127.0.0.1:%d/api/v2/folders' % port

        def listed():
            try:
                return len(get_json(api)['data']['folders']) == count
            except Exception:
                return False
        wait_until(listed, 'vudi to list its folders', alive=proc.alive)
        time.sleep(SETTLE_SECONDS)
        one = get_json(api)['data']['folders'][count // 2]['id']
        return {'list': latency(api, seconds), 'one': latency(api + '/' + one, seconds)}
    finally:
        proc.stop()


def run_syncthing(syncthing, base, count, seconds):
    device = SyncthingDevice(syncthing, base, 'st')
    # A peer only to be named: it never starts, so the folders stay idle.
    peer = SyncthingDevice(syncthing, base, 'peer')
    ids = ['bench%d' % i for i in range(count)]
    device.configure(ids, peer)
    device.start()
    try:
        wait_until(lambda: device.idle(ids), 'syncthing folders to be idle',
                   alive=device.proc.alive)
        time.sleep(SETTLE_SECONDS)
        rest = 'http://127.0.0.1:%d/rest' % device.gui_port
        headers = ['X-API-Key: ' + device.api_key]
        return {'list': latency(rest + '/config/folders', seconds, headers),
                'one': latency(rest + '/db/status?folder=' + ids[count // 2], seconds, headers)}
    finally:
        device.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(os.path.dirname(HERE), 'build', 'release',
                                                       'vudi'))
    parser.add_argument('--syncthing', default=shutil.which('syncthing') or '/usr/bin/syncthing')
    parser.add_argument('--seconds', type=int, default=10)
    parser.add_argument('--folders', type=int, default=100)
    args = parser.parse_args()
    for tool in (args.vudi, args.syncthing, shutil.which('wrk')):
        if not tool or not os.path.exists(tool):
            sys.exit('missing: %s (see --help)' % tool)
    base = tempfile.mkdtemp(prefix='api_folders_bench.')
    try:
        ours = run_vudi(args.vudi, os.path.join(base, 'vudi'), args.folders, args.seconds)
        time.sleep(1)
        theirs = run_syncthing(args.syncthing, os.path.join(base, 'syncthing'), args.folders,
                               args.seconds)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print('%d folders, one connection, %d s per question' % (args.folders, args.seconds))
    for name, what in (('list', 'the folder list'), ('one', 'one folder')):
        (v50, v99, vn), (s50, s99, sn) = ours[name], theirs[name]
        print('%-16s vudi median %.3f ms p99 %.3f ms (%d requests) | syncthing median %.3f ms '
              'p99 %.3f ms (%d requests) | ratio median %.2f p99 %.2f' %
              (what, v50, v99, vn, s50, s99, sn, v50 / s50, v99 / s99))


if __name__ == '__main__':
    try:
        main()
    except BenchError as error:
        sys.exit(str(error))

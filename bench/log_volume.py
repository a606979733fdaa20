#!/usr/bin/env python3
"""How much log a user's storage folder collects: the default log of vudi
(the mask a first start writes) beside Syncthing's log doing the same work
in the same run.

  sync   a first sync of 10,000 files of 10 KiB in 100 subfolders between two
         devices on loopback (known hosts, no LAN, trackers or relays;
         Syncthing without discovery, relays or NAT traversal): the bytes of
         each side's log from the start to the last file's arrival
  three  the same first sync among three vudi devices, each the other two's
         known host: the bytes of each one's log from the start to the last
         file's arrival at both others (the aim as for two)
  idle   one vudi on the README's example configuration (one folder, with
         trackers, relays, LAN search and UPnP off), left alone: the bytes its
         log grows from the end of the first minute on, as bytes per hour

The aims: under 1 MB for the first sync on either side, under 100 KB an hour
idle. The log of each, grouped by line kind (numbers and quoted texts
folded), is summed up by its largest kinds, so that a regression names its
lines.

usage: bench/log_volume.py [--vudi PATH] [--only sync,three,idle] [--idle-minutes N]
                           [--kinds vudi,syncthing] [--work DIR] [--keep]
  The program defaults to build/release/vudi, then build/bench/vudi, as
  bench/syncthing_pair.py (whose devices and files this uses).
"""

import argparse
import collections
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import syncthing_pair as pairs  # noqa: E402

FOLD = re.compile(r'"[^"]*"|0x[0-9a-fA-F]+|[0-9A-F]{8,}|[0-9]+')
STAMP = re.compile(r'^\[[^\]]*\] ?')


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def top_kinds(path, count=8):
    """The line kinds of the log that take the most bytes."""
    kinds = collections.Counter()
    try:
        with open(path, errors='replace') as f:
            for line in f:
                kinds[FOLD.sub('N', STAMP.sub('', line.rstrip('\n')))[:110]] += len(line)
    except OSError:
        return []
    return kinds.most_common(count)


def report(label, path, total=None):
    total = size(path) if total is None else total
    print('  %-28s %10d bytes' % (label, total))
    for kind, taken in top_kinds(path):
        print('      %9d  %s' % (taken, kind))


def log_of(device):
    if device.kind == 'vudi':
        return os.path.join(device.dir, 'store', 'sync.log')
    return os.path.join(device.dir, 'syncthing.log')


def run_sync(kind, args, work, expected):
    base = os.path.join(work, kind + '-sync')
    pair = pairs.Pair(kind, args, base)
    try:
        # The folder is filled before the first start: a first sync.
        shutil.copytree(os.path.join(work, 'src', 'small'), os.path.join(pair.a.folder(), 'small'))
        started = time.monotonic()
        pair.start()
        pairs.wait_arrival(pair.b.folder(), expected, pair.alive, step=0.5)
        seconds = time.monotonic() - started
        # What the last file's arrival still writes.
        time.sleep(2)
        print('%s, first sync of %d files in %.0f s:' % (kind, len(expected), seconds))
        report('sender log', log_of(pair.a))
        report('receiver log', log_of(pair.b))
        return size(log_of(pair.a)), size(log_of(pair.b))
    finally:
        pair.stop()
        if not args.keep:
            pair.remove()


def run_three(args, work, expected):
    base = os.path.join(work, 'three')
    devices = [pairs.VudiDevice(args.vudi, base, name) for name in ('a', 'b', 'c')]
    secret = pairs.new_secret()
    for device in devices:
        os.makedirs(device.folder(), exist_ok=True)
        hosts = ', '.join('"127.0.0.1:%d"' % other.port for other in devices if other is not device)
        with open(os.path.join(device.dir, 'sync.conf'), 'w') as f:
            f.write('{"agree_to_EULA": "yes", "device_name": "%s", "listening_port": %d, '
                    '"use_upnp": false, %s"shared_folders": [{"secret": "%s", "dir": "%s", '
                    '"search_lan": false, "use_relay_server": false, "use_tracker": false, '
                    '"known_hosts": [%s]}]}' %
                    (device.name, device.port,
                     ''.join('"%s": %s, ' % item for item in device.settings.items()), secret,
                     device.folder(), hosts))
    shutil.copytree(os.path.join(work, 'src', 'small'), os.path.join(devices[0].folder(), 'small'))
    alive = lambda: all(device.proc.alive() for device in devices)
    try:
        started = time.monotonic()
        for device in devices:
            device.start()
        for device in devices[1:]:
            pairs.wait_arrival(device.folder(), expected, alive, step=0.5)
        seconds = time.monotonic() - started
        time.sleep(2)
        print('vudi, first sync of %d files among three devices in %.0f s:' %
              (len(expected), seconds))
        for device, label in zip(devices, ('writer log', 'second log', 'third log')):
            report(label, log_of(device))
        return [size(log_of(device)) for device in devices]
    finally:
        for device in devices:
            device.stop()
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)


def run_idle(args, work):
    device = pairs.VudiDevice(args.vudi, os.path.join(work, 'idle'), 'idle')
    folder = os.path.join(device.dir, 'photos')
    os.makedirs(folder, exist_ok=True)
    # The README's example, as a new user writes it.
    with open(os.path.join(device.dir, 'sync.conf'), 'w') as f:
        f.write('{"device_name": "my-server", "agree_to_EULA": "yes", "use_upnp": false, '
                '"shared_folders": [{"secret": "%s", "dir": "%s", "use_tracker": false, '
                '"use_relay_server": false, "search_lan": false}]}' % (pairs.new_secret(), folder))
    log = log_of(device)
    device.start()
    try:
        time.sleep(60)
        start = size(log)
        time.sleep(60 * (args.idle_minutes - 1))
        grown = size(log) - start
    finally:
        device.stop()
    per_hour = grown * 60.0 / (args.idle_minutes - 1)
    print('vudi, idle for %d minutes:' % args.idle_minutes)
    report('first minute', log, start)
    print('  %-28s %10.0f bytes an hour' % ('afterwards', per_hour))
    if not args.keep:
        shutil.rmtree(device.dir, ignore_errors=True)
    return per_hour


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    default_vudi = os.path.join(pairs.ROOT, 'build', 'release', 'vudi')
    if not os.access(default_vudi, os.X_OK):
        default_vudi = os.path.join(pairs.ROOT, 'build', 'bench', 'vudi')
    parser.add_argument('--vudi', default=default_vudi)
    parser.add_argument('--syncthing',
                        default='/usr/bin/syncthing' if os.access('/usr/bin/syncthing', os.X_OK)
                        else shutil.which('syncthing'))
    parser.add_argument('--only', default='sync,three,idle')
    parser.add_argument('--kinds', default='vudi,syncthing')
    parser.add_argument('--idle-minutes', type=int, default=10)
    parser.add_argument('--work', default=None)
    parser.add_argument('--keep', action='store_true')
    args = parser.parse_args()
    args.profile = None
    if not os.access(args.vudi, os.X_OK):
        sys.exit('no program at %s' % args.vudi)
    if args.idle_minutes < 2:
        sys.exit('--idle-minutes must be 2 or more')
    kinds = args.kinds.split(',')
    if 'syncthing' in kinds and not args.syncthing:
        sys.exit('syncthing is not installed (apt-get install syncthing)')
    only = set(args.only.split(','))
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix='log_volume.')
    os.makedirs(work, exist_ok=True)
    try:
        expected = None
        if 'sync' in only or 'three' in only:
            expected = pairs.make_small(os.path.join(work, 'src'))
        if 'sync' in only:
            results = {kind: run_sync(kind, args, work, expected) for kind in kinds}
            if 'vudi' in results:
                sender, receiver = results['vudi']
                print('aim: under 1 MB each side: sender %s, receiver %s' %
                      ('met' if sender < 1e6 else 'missed', 'met' if receiver < 1e6 else 'missed'))
            if len(results) == 2:
                ours, theirs = results['vudi'], results['syncthing']
                print('vudi / syncthing log bytes: sender %s, receiver %s' %
                      (pairs.ratio(ours[0], theirs[0]), pairs.ratio(ours[1], theirs[1])))
        if 'three' in only and 'vudi' in kinds:
            logs = run_three(args, work, expected)
            print('aim: under 1 MB each of three devices: %s' %
                  ', '.join('met' if taken < 1e6 else 'missed' for taken in logs))
        if 'idle' in only:
            per_hour = run_idle(args, work)
            print('aim: under 100 KB an hour idle: %s' % ('met' if per_hour < 1e5 else 'missed'))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()

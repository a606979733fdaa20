#!/usr/bin/env python3
"""Two devices keeping a folder in step on loopback: two vudi programs, then,
in the same run, two Syncthing instances doing the same work.

Each pair starts afresh for each workload and meets over loopback only: the
folder uses no local-network discovery, trackers or relays (Syncthing: no
discovery, relays or NAT traversal), vudi no UPnP, and each device knows the
other's address. A workload is timed from the moment the change is made on
the first device to the moment it is whole on the second:

  small    10,000 files of 10 KiB in 100 subfolders, moved into the folder
  big      one file of 1 GiB, moved into the folder
  changes  20 single changes (a file rewritten or a new file, in turn),
           each from its write to its arrival; the median is the figure
  small@1s, big@1s, changes@1s  the same for vudi with state_notify_interval
           at 1 s (a folder tells its peers of its changes at most that
           often; 10 s by default)
  The big workloads also read each device's resident memory 45 s after the
  file arrived, once both have been idle.
  folders  resident memory of a device sharing 1 and then 51 folders with a
           connected peer: the growth per folder

A file counts as arrived once it is at its own name on the second device
with the size and the bytes it was written with (both programs download into
a temporary name and rename when complete; the bytes are checked anyway).
For every process: peak RSS (VmHWM, summed over its process tree) and the
CPU time it spent during the workload (user + system).

usage: bench/syncthing_pair.py [--vudi PATH] [--work DIR] [--only NAME,...]
                               [--kinds vudi,syncthing] [--keep] [--profile DIR]
  The program defaults to build/release/vudi, then build/bench/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi). Syncthing is /usr/bin/syncthing (Debian's
  package), or the one on PATH. The work folder (default: a new one under
  /tmp) is deleted at the end unless --keep; it needs about 4 GiB free.
  --profile DIR records each vudi with `perf record -g` into DIR.
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CLOCK_TICKS = os.sysconf('SC_CLK_TCK')
SMALL_FILES, SMALL_SIZE = 10000, 10 * 1024
BIG_SIZE = 1 << 30
CHANGES = 20
FOLDER_COUNTS = (1, 51)
LIMIT = 600.0  # seconds any one wait may take before the run is called failed
SETTLE_SECONDS = 45  # idle time after the big file before resident memory is read


class BenchError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def new_secret():
    return 'A' + base64.b32encode(os.urandom(20)).decode()


def wait_until(done, what, limit=LIMIT, step=0.05, alive=None):
    deadline = time.monotonic() + limit
    while True:
        value = done()
        if value:
            return value
        if alive is not None and not alive():
            raise BenchError('a process ended while waiting for ' + what)
        if time.monotonic() > deadline:
            raise BenchError('timed out waiting for ' + what)
        time.sleep(step)


# ---- processes ----

def process_tree(root):
    """The process and its descendants, from the kernel's child lists."""
    found, i = [root], 0
    while i < len(found):
        try:
            tasks = os.listdir('/proc/%d/task' % found[i])
        except OSError:
            tasks = []
        for task in tasks:
            try:
                with open('/proc/%d/task/%s/children' % (found[i], task)) as f:
                    found += [int(pid) for pid in f.read().split()]
            except OSError:
                pass
        i += 1
    return found


def usage(root):
    """(peak RSS KiB, resident KiB, CPU seconds) summed over the process tree."""
    peak = rss = 0
    cpu = 0.0
    for pid in process_tree(root):
        try:
            with open('/proc/%d/status' % pid) as f:
                status = dict(line.split(':', 1) for line in f if ':' in line)
            peak += int(status['VmHWM'].split()[0])
            rss += int(status['VmRSS'].split()[0])
            with open('/proc/%d/stat' % pid) as f:
                fields = f.read().rsplit(')', 1)[1].split()
            # utime, stime, cutime, cstime: fields 14-17 of stat(5).
            cpu += sum(int(v) for v in fields[11:15]) / CLOCK_TICKS
        except (OSError, ValueError, KeyError):
            pass
    return peak, rss, cpu


class Process:
    def __init__(self, name, argv, env, out_path, cwd=None):
        self.name = name
        self.out = open(out_path, 'ab')
        self.popen = subprocess.Popen(argv, env=env, stdout=self.out, stderr=subprocess.STDOUT,
                                      cwd=cwd, start_new_session=True)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def usage(self):
        return usage(self.pid)

    def stop(self):
        if self.alive():
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self.out.close()


# ---- the two kinds of device ----

class VudiDevice:
    kind = 'vudi'

    def __init__(self, vudi, base, name, profile_dir=None, settings=None):
        self.vudi = vudi
        self.settings = settings or {}
        self.dir = os.path.join(base, name)
        self.name = name
        self.port = free_port()
        self.profile_dir = profile_dir
        for sub in ('', 'home', 'store'):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.proc = None
        self.perf = None

    def folder(self, index=0):
        return os.path.join(self.dir, 'folder%d' % index)

    def configure(self, secrets, peer):
        folders = []
        for i, secret in enumerate(secrets):
            os.makedirs(self.folder(i), exist_ok=True)
            folders.append(
                '{"secret": "%s", "dir": "%s", "search_lan": false, "use_relay_server": false, '
                '"use_tracker": false, "known_hosts": ["127.0.0.1:%d"]}' %
                (secret, self.folder(i), peer.port))
        with open(os.path.join(self.dir, 'sync.conf'), 'w') as f:
            f.write('{"agree_to_EULA": "yes", "device_name": "%s", "listening_port": %d, '
                    '"use_upnp": false, %s"shared_folders": [%s]}' %
                    (self.name, self.port,
                     ''.join('"%s": %s, ' % item for item in self.settings.items()),
                     ', '.join(folders)))

    def start(self):
        env = dict(os.environ, HOME=os.path.join(self.dir, 'home'))
        env.pop('XDG_DATA_HOME', None)
        argv = [self.vudi, '--config', os.path.join(self.dir, 'sync.conf'), '--storage',
                os.path.join(self.dir, 'store')]
        self.proc = Process(self.name, argv, env, os.path.join(self.dir, 'out.txt'))
        if self.profile_dir:
            os.makedirs(self.profile_dir, exist_ok=True)
            data = os.path.join(self.profile_dir, '%s.%d.perf.data' % (self.name, self.proc.pid))
            self.perf = subprocess.Popen(
                ['perf', 'record', '-g', '-F', '499', '-o', data, '-p', str(self.proc.pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self):
        try:
            with open(os.path.join(self.dir, 'store', 'sync.log'), errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def connected_folders(self):
        """How many of this device's folders have heard of the peer."""
        folders = set()
        for line in self.log().splitlines():
            at = line.find(']: Found peer ')
            if at < 0:
                continue
            start = line.find('SF[')
            if 0 <= start < at:
                folders.add(line[start:line.find(']', start)])
        return len(folders)

    def stop(self):
        if self.proc:
            self.proc.stop()
        if self.perf:
            self.perf.send_signal(signal.SIGINT)
            self.perf.wait()
            self.perf = None


class SyncthingDevice:
    kind = 'syncthing'

    def __init__(self, syncthing, base, name):
        self.syncthing = syncthing
        self.dir = os.path.join(base, name)
        self.name = name
        self.home = os.path.join(self.dir, 'home')
        self.port = free_port()
        self.gui_port = free_port()
        self.api_key = base64.b32encode(os.urandom(20)).decode().lower()
        os.makedirs(self.dir, exist_ok=True)
        subprocess.run([syncthing, 'generate', '--home=' + self.home, '--no-default-folder',
                        '--skip-port-probing'], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.id = subprocess.run([syncthing, 'serve', '--home=' + self.home, '--device-id'],
                                 check=True, capture_output=True, text=True).stdout.strip()
        self.proc = None

    def folder(self, index=0):
        return os.path.join(self.dir, 'folder%d' % index)

    def configure(self, folder_ids, peer):
        path = os.path.join(self.home, 'config.xml')
        tree = ET.parse(path)
        config = tree.getroot()
        for old in config.findall('folder'):
            config.remove(old)
        for old in config.findall('device'):
            if old.get('id') != self.id:
                config.remove(old)
        device = ET.SubElement(config, 'device', id=peer.id, name=peer.name,
                               compression='metadata', introducer='false')
        ET.SubElement(device, 'address').text = 'tcp://127.0.0.1:%d' % peer.port
        for i, folder_id in enumerate(folder_ids):
            # The folder and its marker exist beforehand, as on a device that
            # already shares it.
            os.makedirs(os.path.join(self.folder(i), '.stfolder'), exist_ok=True)
            folder = ET.Element('folder', id=folder_id, label=folder_id, path=self.folder(i),
                                type='sendreceive', rescanIntervalS='3600',
                                fsWatcherEnabled='true', fsWatcherDelayS='1',
                                ignorePerms='false', autoNormalize='true')
            ET.SubElement(folder, 'filesystemType').text = 'basic'
            for member in (self.id, peer.id):
                ET.SubElement(folder, 'device', id=member, introducedBy='')
            config.insert(0, folder)
        gui = config.find('gui')
        gui.set('tls', 'false')
        gui.find('address').text = '127.0.0.1:%d' % self.gui_port
        key = gui.find('apikey')
        if key is None:
            key = ET.SubElement(gui, 'apikey')
        key.text = self.api_key
        options = config.find('options')
        settings = {
            'listenAddress': 'tcp://127.0.0.1:%d' % self.port,
            'globalAnnounceEnabled': 'false',
            'localAnnounceEnabled': 'false',
            'relaysEnabled': 'false',
            'natEnabled': 'false',
            'urAccepted': '-1',
            'startBrowser': 'false',
            'autoUpgradeIntervalH': '0',
            'crashReportingEnabled': 'false',
        }
        for tag, value in settings.items():
            for old in options.findall(tag):
                options.remove(old)
            ET.SubElement(options, tag).text = value
        tree.write(path)

    def start(self):
        env = dict(os.environ, HOME=self.home, STNORESTART='1', STNOUPGRADE='1')
        argv = [self.syncthing, 'serve', '--home=' + self.home, '--no-browser', '--no-restart',
                '--no-upgrade', '--logfile=' + os.path.join(self.dir, 'syncthing.log')]
        self.proc = Process(self.name, argv, env, os.path.join(self.dir, 'out.txt'))

    def rest(self, path):
        request = urllib.request.Request('http://127.0.0.1:%d%s' % (self.gui_port, path),
                                         headers={'X-API-Key': self.api_key})
        with urllib.request.urlopen(request, timeout=5) as response:
            return json.load(response)

    def connected(self, peer):
        try:
            return self.rest('/rest/system/connections')['connections'][peer.id]['connected']
        except Exception:
            return False

    def idle(self, folder_ids):
        try:
            return all(self.rest('/rest/db/status?folder=' + f).get('state') == 'idle'
                       for f in folder_ids)
        except Exception:
            return False

    def stop(self):
        if self.proc:
            self.proc.stop()


# ---- a pair ----

class Pair:
    """Two devices of one kind sharing `count` folders, started and met."""

    def __init__(self, kind, args, base, count=1, settings=None):
        self.kind = kind
        self.base = base
        if kind == 'vudi':
            self.a = VudiDevice(args.vudi, base, 'a', args.profile, settings)
            self.b = VudiDevice(args.vudi, base, 'b', args.profile, settings)
            secrets = [new_secret() for _ in range(count)]
            self.a.configure(secrets, self.b)
            self.b.configure(secrets, self.a)
        else:
            self.a = SyncthingDevice(args.syncthing, base, 'a')
            self.b = SyncthingDevice(args.syncthing, base, 'b')
            self.folder_ids = ['bench%d' % i for i in range(count)]
            self.a.configure(self.folder_ids, self.b)
            self.b.configure(self.folder_ids, self.a)
        self.count = count

    def start(self):
        self.a.start()
        self.b.start()
        alive = lambda: self.a.proc.alive() and self.b.proc.alive()
        if self.kind == 'vudi':
            wait_until(lambda: self.a.connected_folders() >= self.count and
                       self.b.connected_folders() >= self.count, 'the vudi pair to meet',
                       alive=alive)
        else:
            wait_until(lambda: self.a.connected(self.b) and self.b.connected(self.a),
                       'the syncthing pair to connect', alive=alive)
            wait_until(lambda: self.a.idle(self.folder_ids) and self.b.idle(self.folder_ids),
                       'the syncthing folders to be idle', alive=alive)

    def alive(self):
        return self.a.proc.alive() and self.b.proc.alive()

    def usage(self):
        return self.a.proc.usage(), self.b.proc.usage()

    def stop(self):
        for device in (self.a, self.b):
            device.stop()

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


# ---- the data ----

def make_small(folder):
    """The 10,000 files; answers {relative path: (size, sha1)}."""
    expected = {}
    for d in range(100):
        os.makedirs(os.path.join(folder, 'small', 'd%d' % d), exist_ok=True)
    for i in range(SMALL_FILES):
        rel = os.path.join('small', 'd%d' % (i % 100), 'f%d' % i)
        data = os.urandom(SMALL_SIZE)
        with open(os.path.join(folder, rel), 'wb') as f:
            f.write(data)
        expected[rel] = (SMALL_SIZE, hashlib.sha1(data).digest())
    return expected


def make_big(path):
    digest = hashlib.sha1()
    with open(path, 'wb') as f:
        left = BIG_SIZE
        while left:
            chunk = os.urandom(min(left, 1 << 22))
            digest.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return {'big.bin': (BIG_SIZE, digest.digest())}


def file_sha1(path):
    digest = hashlib.sha1()
    with open(path, 'rb') as f:
        while True:
            chunk = f.read(1 << 22)
            if not chunk:
                return digest.digest()
            digest.update(chunk)


def wait_arrival(folder, expected, alive, step=0.05):
    """Polls until every expected file is in `folder` with its size and
    bytes; answers the time the last one was first seen whole."""
    waiting = dict(expected)
    last_seen = None
    deadline = time.monotonic() + LIMIT
    while waiting:
        if time.monotonic() > deadline:
            raise BenchError('%d of %d files did not arrive' % (len(waiting), len(expected)))
        if not alive():
            raise BenchError('a process ended during the transfer')
        sized = []
        for rel, (size, _) in waiting.items():
            try:
                if os.stat(os.path.join(folder, rel)).st_size == size:
                    sized.append(rel)
            except OSError:
                pass
        now = time.monotonic()
        for rel in sized:
            if file_sha1(os.path.join(folder, rel)) == waiting[rel][1]:
                del waiting[rel]
                last_seen = now
        if waiting:
            time.sleep(step)
    return last_seen


# ---- the workloads ----

def measure(pair, run):
    """Runs `run` on a started pair: answers its seconds and each device's
    (peak RSS KiB, CPU seconds during the run)."""
    before = pair.usage()
    seconds = run()
    after = pair.usage()
    return {
        'seconds': seconds,
        'a': (after[0][0], after[0][2] - before[0][2]),
        'b': (after[1][0], after[1][2] - before[1][2]),
    }


def moved_in(pair, stage, name, expected):
    """Moves `stage/name` into the first device's folder in one rename; the
    seconds until the second device holds all of it."""
    def run():
        start = time.monotonic()
        os.rename(os.path.join(stage, name), os.path.join(pair.a.folder(), name))
        return wait_arrival(pair.b.folder(), expected, pair.alive) - start
    return run


def workload_small(pair, work):
    stage = os.path.join(work, 'stage')
    shutil.rmtree(stage, ignore_errors=True)
    shutil.copytree(os.path.join(work, 'src'), stage, ignore=shutil.ignore_patterns('big.bin'))
    return measure(pair, moved_in(pair, stage, 'small', SMALL_EXPECTED))


def workload_big(pair, work):
    stage = os.path.join(work, 'stage')
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    subprocess.run(['cp', os.path.join(work, 'src', 'big.bin'), stage], check=True)
    result = measure(pair, moved_in(pair, stage, 'big.bin', BIG_EXPECTED))
    # What each device still holds once it has been idle for a while: what
    # a transfer took should be given back.
    time.sleep(SETTLE_SECONDS)
    (_, result['settled_a'], _), (_, result['settled_b'], _) = pair.usage()
    return result


def workload_changes(pair, work):
    times = {'rewrite': [], 'new': []}

    def run():
        for i in range(CHANGES):
            data = os.urandom(4096)
            if i % 2 == 0:
                rel, kind = 'note.txt', 'rewrite'
            else:
                rel, kind = 'new-%d.txt' % i, 'new'
            start = time.monotonic()
            with open(os.path.join(pair.a.folder(), rel), 'wb') as f:
                f.write(data)
            expected = {rel: (len(data), hashlib.sha1(data).digest())}
            arrived = wait_arrival(pair.b.folder(), expected, pair.alive, 0.01)
            times[kind].append(arrived - start)
            # Changes a user makes come apart; no one change rides on the
            # work of the one before.
            time.sleep(1.5)
        return statistics.median(times['rewrite'] + times['new'])

    result = measure(pair, run)
    result['each'] = times
    return result


def workload_folders(kind, args, work):
    """Resident memory of each device with 1 and with 51 connected folders,
    once it has settled; answers {count: (rss_a, rss_b)}."""
    rss = {}
    for count in FOLDER_COUNTS:
        pair = Pair(kind, args, os.path.join(work, '%s.folders%d' % (kind, count)), count)
        try:
            pair.start()
            time.sleep(args.settle)
            (_, rss_a, _), (_, rss_b, _) = pair.usage()
            rss[count] = (rss_a, rss_b)
        finally:
            pair.stop()
            if not args.keep:
                pair.remove()
    return rss


SMALL_EXPECTED = {}
BIG_EXPECTED = {}


def run_kind(kind, args, work, only):
    results = {}
    runs = [('small', workload_small, None), ('big', workload_big, None),
            ('changes', workload_changes, None)]
    if kind == 'vudi':
        # The folder tells its peers of a change at most once per
        # state_notify_interval (10 s by default); the same work again with
        # it at 1 s.
        fast = {'state_notify_interval': 1}
        runs += [('small', workload_small, fast), ('big', workload_big, fast),
                 ('changes', workload_changes, fast)]
    for name, workload, settings in runs:
        label = name if not settings else name + '@1s'
        if label not in only:
            continue
        pair = Pair(kind, args, os.path.join(work, '%s.%s' % (kind, label)), 1, settings)
        try:
            pair.start()
            results[label] = workload(pair, work)
        except BenchError as error:
            results[label] = {'error': str(error)}
        finally:
            pair.stop()
            if not args.keep:
                pair.remove()
            shutil.rmtree(os.path.join(work, 'stage'), ignore_errors=True)
        report_one(kind, label, results[label])
    if 'folders' in only:
        try:
            results['folders'] = workload_folders(kind, args, work)
        except BenchError as error:
            results['folders'] = {'error': str(error)}
        report_one(kind, 'folders', results['folders'])
    return results


# ---- reporting ----

def report_one(kind, name, result):
    if 'error' in result:
        print('%-9s %-8s FAILED: %s' % (kind, name, result['error']), flush=True)
        return
    if name == 'folders':
        text = ', '.join('%d folder%s: %d/%d KiB' % (n, '' if n == 1 else 's', a, b)
                         for n, (a, b) in sorted(result.items()))
        print('%-9s %-8s resident (first/second device) %s' % (kind, name, text), flush=True)
        return
    line = '%-9s %-8s %8.3f s   peak RSS %7d / %7d KiB   CPU %7.2f / %7.2f s' % (
        kind, name, result['seconds'], result['a'][0], result['b'][0], result['a'][1],
        result['b'][1])
    if 'settled_b' in result:
        line += '   resident %ds later %d / %d KiB' % (SETTLE_SECONDS, result['settled_a'],
                                                    result['settled_b'])
    if name.startswith('changes'):
        line += '   (rewrites: %s; new files: %s)' % (
            ' '.join('%.3f' % t for t in result['each']['rewrite']),
            ' '.join('%.3f' % t for t in result['each']['new']))
    print(line, flush=True)


def ratio(a, b):
    return '%.2f' % (a / b) if b else '-'


def per_folder(result, device):
    counts = sorted(result)
    low, high = counts[0], counts[-1]
    return (result[high][device] - result[low][device]) / (high - low)


def summary(ours, theirs):
    print('\n== vudi / Syncthing (below 1: vudi is faster or smaller)')
    for name, aim in (('small', 'aim: below 1'), ('big', 'aim: below 1'),
                      ('changes', 'aim: vudi median below 1 s'),
                      ('small@1s', 'vudi with state_notify_interval 1'),
                      ('big@1s', 'vudi with state_notify_interval 1'),
                      ('changes@1s', 'vudi with state_notify_interval 1')):
        mine, other = ours.get(name), theirs.get(name.split('@')[0])
        if not mine or not other or 'error' in mine or 'error' in other:
            continue
        print('%-8s time %s (%.3f s vs %.3f s; %s)' % (
            name, ratio(mine['seconds'], other['seconds']), mine['seconds'], other['seconds'],
            aim))
        for device in ('a', 'b'):
            print('         %s peak RSS %s (%d vs %d KiB; aim: below 1), CPU %s (%.2f vs %.2f s)' % (
                'sender  ' if device == 'a' else 'receiver', ratio(mine[device][0],
                                                                   other[device][0]),
                mine[device][0], other[device][0], ratio(mine[device][1], other[device][1]),
                mine[device][1], other[device][1]))
    mine, other = ours.get('folders'), theirs.get('folders')
    if mine and 'error' not in mine:
        for device, label in ((0, 'first device'), (1, 'second device')):
            line = 'folders  %s: %.0f KiB per shared folder with a connected peer (aim: below 256)' % (
                label, per_folder(mine, device))
            if other and 'error' not in other:
                line += ', Syncthing %.0f KiB' % per_folder(other, device)
            print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    default_vudi = os.path.join(ROOT, 'build', 'release', 'vudi')
    if not os.access(default_vudi, os.X_OK):
        default_vudi = os.path.join(ROOT, 'build', 'bench', 'vudi')
    parser.add_argument('--vudi', default=default_vudi)
    parser.add_argument('--syncthing',
                        default='/usr/bin/syncthing' if os.access('/usr/bin/syncthing', os.X_OK)
                        else shutil.which('syncthing'))
    parser.add_argument('--work', default=None)
    parser.add_argument('--only',
                        default='small,big,changes,small@1s,big@1s,changes@1s,folders')
    parser.add_argument('--kinds', default='vudi,syncthing')
    parser.add_argument('--settle', type=float, default=10.0,
                        help='seconds a pair runs before its memory is read')
    parser.add_argument('--keep', action='store_true')
    parser.add_argument('--profile', default=None)
    args = parser.parse_args()
    if not os.access(args.vudi, os.X_OK):
        sys.exit('no program at %s' % args.vudi)
    kinds = args.kinds.split(',')
    if 'syncthing' in kinds and not args.syncthing:
        sys.exit('syncthing is not installed (apt-get install syncthing)')
    if args.profile:
        args.profile = os.path.abspath(args.profile)
    only = set(args.only.split(','))
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix='syncthing_pair.')
    os.makedirs(work, exist_ok=True)
    try:
        src = os.path.join(work, 'src')
        os.makedirs(src, exist_ok=True)
        workloads = {name.split('@')[0] for name in only}
        if 'small' in workloads:
            SMALL_EXPECTED.update(make_small(src))
        if 'big' in workloads:
            BIG_EXPECTED.update(make_big(os.path.join(src, 'big.bin')))
        print('%-9s %-8s %10s   %-29s   %s' % ('', '', 'time', 'peak RSS sender / receiver',
                                               'CPU sender / receiver'))
        results = {kind: run_kind(kind, args, work, only) for kind in kinds}
        if len(kinds) == 2:
            summary(results['vudi'], results['syncthing'])
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()

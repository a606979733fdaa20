#!/usr/bin/env python3
"""Two devices keeping a folder in step on loopback: two vudi programs and
two Syncthing instances doing the same work in the same run, round after
round, the order of the two programs alternating from one round to the next;
the figures are the medians over the rounds and the ratio of those medians.

Each pair starts afresh for each workload and meets over loopback only: the
folder uses no local-network discovery, trackers or relays (Syncthing: no
discovery, relays or NAT traversal), vudi no UPnP, and each device knows the
other's address. Syncthing runs with setLowPriority off, so that both
programs run at the nice value the harness has; the harness checks every
thread of both and stops when they differ. A workload is timed from the
moment the change is made on the first device to the moment the second holds
a tree byte-identical to the first's: every expected file at its name with
its bytes (hashed), and no other file (a temporary name left behind counts
against it); each program's own folder (".sync", ".stfolder") is left out.

  small    10,000 files of 10 KiB in 100 subfolders, moved into the folder
  medium   1,000 files of 1 MiB in 10 subfolders, moved into the folder
  big      one file of 1 GiB, moved into the folder
           For these three each device's resident memory is also read 60 s
           after the tree arrived, once both are idle.
  changes  20 single changes (a file rewritten or a new file, in turn),
           each from its write to its arrival; the median is the figure
  folders50  50 folders of 20 files of 10 KiB each on the first device
           before either starts: from the start until the second holds all
  memory   resident memory of a device sharing 1 and then 51 folders with a
           connected peer: the growth per folder
  idle, idle50  CPU time a connected pair spends doing nothing, sharing 1
           or 50 folders of 20 files of 10 KiB: from --idle-settle seconds
           after both are in step (by then the spare connections the start
           made have timed out), over --idle seconds, in CPU seconds a minute
  Each program keeps its defaults: vudi waits for a changed path to be
  quiet for 1 to 10 s (doubling while it keeps changing) and tells its peers
  of a change at most every state_notify_interval (10 s); Syncthing's watcher
  gathers changes for fsWatcherDelayS (10 s). A name with "@1s" (changes@1s,
  small@1s, ...) sets both to 1 s, for a comparison at equal settings: for
  vudi a delay of 1 s for every path in its "FileDelayConfig" and
  state_notify_interval 1.

For every process: peak RSS (VmHWM, summed over its process tree) and the
CPU time it spent during the workload (user + system).

usage: bench/syncthing_pair.py [--vudi PATH] [--work DIR] [--only NAME,...]
                               [--rounds N] [--kinds vudi,syncthing] [--keep]
                               [--logs DIR] [--profile DIR] [--idle SECONDS]
                               [--idle-settle SECONDS]
                               [--vudi-setting KEY=VALUE ...]
  The program defaults to build/release/vudi, then build/bench/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi). Syncthing is /usr/bin/syncthing (Debian's
  package), or the one on PATH. The work folder (default: a new one under
  /tmp) is deleted at the end unless --keep; it needs about 5 GiB free.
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
MEDIUM_FILES, MEDIUM_SIZE = 1000, 1 << 20
BIG_SIZE = 1 << 30
CHANGES = 20
FOLDER_COUNTS = (1, 51)
MANY_FOLDERS, MANY_FOLDER_FILES = 50, 20
# Each program's own files inside a shared folder, not part of its tree.
OWN_FOLDERS = ('.sync', '.stfolder', '.stversions')
# The change delays: each program's defaults, or both at 1 s.
DEFAULT_DELAY, EQUAL_DELAY = None, 1
SYNCTHING_DEFAULT_DELAY = 10
LIMIT = 600.0  # seconds any one wait may take before the run is called failed
SETTLE_SECONDS = 60  # idle time after a tree or the big file arrived before resident memory is read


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


def nice_values(root):
    """The nice values of every thread of the process tree."""
    values = set()
    for pid in process_tree(root):
        try:
            tasks = os.listdir('/proc/%d/task' % pid)
        except OSError:
            continue
        for task in tasks:
            try:
                with open('/proc/%d/task/%s/stat' % (pid, task)) as f:
                    values.add(int(f.read().rsplit(')', 1)[1].split()[16]))
            except (OSError, ValueError, IndexError):
                pass
    return values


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

    def __init__(self, vudi, base, name, profile_dir=None, settings=None, delay=DEFAULT_DELAY):
        self.vudi = vudi
        self.settings = dict(settings or {})
        if delay is not None:
            self.settings['state_notify_interval'] = delay
        self.dir = os.path.join(base, name)
        self.name = name
        self.port = free_port()
        self.profile_dir = profile_dir
        for sub in ('', 'home', 'store'):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        if delay is not None:
            # The wait for a changed path to be quiet, as Syncthing's
            # fsWatcherDelayS is.
            with open(os.path.join(self.dir, 'store', 'FileDelayConfig'), 'w') as f:
                f.write('{"*": %d}' % delay)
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

    def __init__(self, syncthing, base, name, delay=DEFAULT_DELAY):
        self.syncthing = syncthing
        self.delay = delay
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
                                fsWatcherEnabled='true', ignorePerms='false',
                                autoNormalize='true')
            # Written out even at its default: a folder without it gets no
            # watcher at all.
            folder.set('fsWatcherDelayS', str(self.delay or SYNCTHING_DEFAULT_DELAY))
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
            # Its default runs the program at nice 11, which hands the other
            # program the CPU first on a loaded machine.
            'setLowPriority': 'false',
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

    def __init__(self, kind, args, base, count=1, settings=None, delay=DEFAULT_DELAY):
        self.kind = kind
        self.base = base
        if kind == 'vudi':
            settings = dict(settings or {}, **args.vudi_settings)
            self.a = VudiDevice(args.vudi, base, 'a', args.profile, settings, delay)
            self.b = VudiDevice(args.vudi, base, 'b', args.profile, settings, delay)
            secrets = [new_secret() for _ in range(count)]
            self.a.configure(secrets, self.b)
            self.b.configure(secrets, self.a)
        else:
            self.a = SyncthingDevice(args.syncthing, base, 'a', delay)
            self.b = SyncthingDevice(args.syncthing, base, 'b', delay)
            self.folder_ids = ['bench%d' % i for i in range(count)]
            self.a.configure(self.folder_ids, self.b)
            self.b.configure(self.folder_ids, self.a)
        self.count = count
        self.logs = getattr(args, 'logs', None)

    def start(self):
        self.started = time.monotonic()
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

    def nice_values(self):
        return nice_values(self.a.proc.pid) | nice_values(self.b.proc.pid)

    def usage(self):
        return self.a.proc.usage(), self.b.proc.usage()

    def stop(self):
        for device in (self.a, self.b):
            device.stop()

    def remove(self):
        if self.logs:
            # Each device's log, for a timeline of the run; the data goes.
            for device in (self.a, self.b):
                for log in (os.path.join(device.dir, 'store', 'sync.log'),
                            os.path.join(device.dir, 'syncthing.log')):
                    if os.path.exists(log):
                        into = os.path.join(self.logs, '%s.%s' % (os.path.basename(self.base),
                                                                  device.name))
                        os.makedirs(into, exist_ok=True)
                        shutil.copy(log, into)
        shutil.rmtree(self.base, ignore_errors=True)


# ---- the data ----

def make_files(folder, top, count, size, subfolders):
    """`count` files of `size` random bytes under `folder/top`, spread over
    `subfolders` subfolders; answers {relative path: (size, sha1)}."""
    expected = {}
    for d in range(subfolders):
        os.makedirs(os.path.join(folder, top, 'd%d' % d), exist_ok=True)
    for i in range(count):
        rel = os.path.join(top, 'd%d' % (i % subfolders), 'f%d' % i)
        data = os.urandom(size)
        with open(os.path.join(folder, rel), 'wb') as f:
            f.write(data)
        expected[rel] = (size, hashlib.sha1(data).digest())
    return expected


def make_small(folder):
    """The 10,000 files; answers {relative path: (size, sha1)}."""
    return make_files(folder, 'small', SMALL_FILES, SMALL_SIZE, 100)


def make_medium(folder):
    return make_files(folder, 'medium', MEDIUM_FILES, MEDIUM_SIZE, 10)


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


def tree_files(folder):
    """{relative path: os.stat_result} of every file under `folder` but the
    programs' own folders at its top."""
    found = {}
    for top, dirs, files in os.walk(folder):
        if top == folder:
            dirs[:] = [d for d in dirs if d not in OWN_FOLDERS]
        for name in files:
            path = os.path.join(top, name)
            try:
                found[os.path.relpath(path, folder)] = os.lstat(path)
            except OSError:
                pass
    return found


def wait_arrival(folder, expected, alive, step=0.05):
    """Polls until `folder` holds exactly the expected tree: every file at its
    name with its size and bytes, and no other file. Answers the time the
    poll that first found it so began (its walk and hashes follow that
    moment)."""
    verified = {}  # relative path -> the (inode, size, mtime) that hashed right
    deadline = time.monotonic() + LIMIT
    while True:
        began = time.monotonic()
        if began > deadline:
            raise BenchError('the tree did not arrive: %d of %d files verified' %
                             (sum(1 for rel in expected if rel in verified), len(expected)))
        if not alive():
            raise BenchError('a process ended during the transfer')
        found = tree_files(folder)
        complete = set(found) == set(expected)
        for rel, (size, digest) in expected.items():
            st = found.get(rel)
            if st is None or st.st_size != size:
                complete = False
                continue
            key = (st.st_ino, st.st_size, st.st_mtime_ns)
            if verified.get(rel) == key:
                continue
            try:
                if file_sha1(os.path.join(folder, rel)) == digest:
                    verified[rel] = key
                    continue
            except OSError:
                pass
            verified.pop(rel, None)
            complete = False
        if complete:
            return began
        time.sleep(step)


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


def staged(work, name):
    stage = os.path.join(work, 'stage')
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    subprocess.run(['cp', '-a', os.path.join(work, 'src', name), stage], check=True)
    return stage


def settled(pair, result):
    """What each device still holds once it has been idle for a while after
    the arrival: what a transfer took should be given back."""
    time.sleep(SETTLE_SECONDS)
    (_, result['settled_a'], _), (_, result['settled_b'], _) = pair.usage()
    return result


def workload_tree(name, expected):
    def run(pair, work):
        return settled(pair, measure(pair, moved_in(pair, staged(work, name), name, expected)))
    return run


def workload_big(pair, work):
    return settled(pair, measure(pair, moved_in(pair, staged(work, 'big.bin'), 'big.bin',
                                                BIG_EXPECTED)))


def workload_changes(pair, work):
    times = {'rewrite': [], 'new': []}
    tree = {}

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
            tree[rel] = (len(data), hashlib.sha1(data).digest())
            arrived = wait_arrival(pair.b.folder(), tree, pair.alive, 0.01)
            times[kind].append(arrived - start)
            # Changes a user makes come apart; no one change rides on the
            # work of the one before.
            time.sleep(1.5)
        return statistics.median(times['rewrite'] + times['new'])

    result = measure(pair, run)
    result['each'] = times
    return result


def fill_many_folders(pair, work, count=MANY_FOLDERS):
    expected = {}
    for i in range(count):
        expected[i] = make_files(pair.a.folder(i), 'files', MANY_FOLDER_FILES, SMALL_SIZE, 2)
    return expected


def run_folders50(kind, args, work, delay):
    """From the start of both devices until the second holds every tree of
    the first's 50 folders."""
    pair = Pair(kind, args, os.path.join(work, '%s.folders50' % kind), MANY_FOLDERS, delay=delay)
    try:
        expected = fill_many_folders(pair, work)
        pair.start()
        check_priority(pair)
        last = max(wait_arrival(pair.b.folder(i), expected[i], pair.alive)
                   for i in range(MANY_FOLDERS))
        (peak_a, _, cpu_a), (peak_b, _, cpu_b) = pair.usage()
        return {'seconds': last - pair.started, 'a': (peak_a, cpu_a), 'b': (peak_b, cpu_b)}
    finally:
        pair.stop()
        if not args.keep:
            pair.remove()


def run_idle(kind, args, work, count):
    """CPU seconds a minute each device of a connected pair spends once
    its `count` folders are in step and nothing changes."""
    pair = Pair(kind, args, os.path.join(work, '%s.idle%d' % (kind, count)), count)
    try:
        expected = fill_many_folders(pair, work, count)
        pair.start()
        check_priority(pair)
        for i in range(count):
            wait_arrival(pair.b.folder(i), expected[i], pair.alive)
        time.sleep(args.idle_settle)
        (_, _, cpu_a), (_, _, cpu_b) = pair.usage()
        time.sleep(args.idle)
        if not pair.alive():
            raise BenchError('a process ended while idle')
        (peak_a, _, cpu_a2), (peak_b, _, cpu_b2) = pair.usage()
        per_minute = 60.0 / args.idle
        return {'seconds': ((cpu_a2 - cpu_a) + (cpu_b2 - cpu_b)) / 2 * per_minute,
                'a': (peak_a, (cpu_a2 - cpu_a) * per_minute),
                'b': (peak_b, (cpu_b2 - cpu_b) * per_minute)}
    finally:
        pair.stop()
        if not args.keep:
            pair.remove()


def workload_memory(kind, args, work):
    """Resident memory of each device with 1 and with 51 connected folders,
    once it has settled; answers {count: (rss_a, rss_b)}."""
    rss = {}
    for count in FOLDER_COUNTS:
        pair = Pair(kind, args, os.path.join(work, '%s.memory%d' % (kind, count)), count)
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


def check_priority(pair):
    """Both programs run at the harness's own nice value, every thread."""
    mine = os.nice(0)
    values = pair.nice_values()
    if values != {mine}:
        raise BenchError('%s runs at nice %s, the harness at %d' %
                         (pair.kind, sorted(values), mine))


SMALL_EXPECTED = {}
MEDIUM_EXPECTED = {}
BIG_EXPECTED = {}
IDLE = {'idle': 1, 'idle50': MANY_FOLDERS}
WORKLOADS = {
    'small': lambda: workload_tree('small', SMALL_EXPECTED),
    'medium': lambda: workload_tree('medium', MEDIUM_EXPECTED),
    'big': lambda: workload_big,
    'changes': lambda: workload_changes,
}


def run_one(kind, args, work, label):
    name, _, delay = label.partition('@')
    delay = EQUAL_DELAY if delay else DEFAULT_DELAY
    if name == 'folders50':
        return run_folders50(kind, args, work, delay)
    if name == 'memory':
        return workload_memory(kind, args, work)
    if name in IDLE:
        return run_idle(kind, args, work, IDLE[name])
    pair = Pair(kind, args, os.path.join(work, '%s.%s' % (kind, label)), 1, delay=delay)
    try:
        pair.start()
        check_priority(pair)
        return WORKLOADS[name]()(pair, work)
    finally:
        pair.stop()
        if not args.keep:
            pair.remove()
        shutil.rmtree(os.path.join(work, 'stage'), ignore_errors=True)


def run_rounds(kinds, args, work, labels):
    """{label: {kind: [result of each round]}}; the kinds take turns going
    first from one round to the next."""
    results = {label: {kind: [] for kind in kinds} for label in labels}
    for round_index in range(args.rounds):
        order = kinds if round_index % 2 == 0 else list(reversed(kinds))
        for label in labels:
            for kind in order:
                try:
                    result = run_one(kind, args, work, label)
                except BenchError as error:
                    result = {'error': str(error)}
                results[label][kind].append(result)
                report_one(round_index + 1, kind, label, result)
    return results


# ---- reporting ----

def report_one(round_number, kind, name, result):
    head = 'round %d %-9s %-10s' % (round_number, kind, name)
    if 'error' in result:
        print('%s FAILED: %s' % (head, result['error']), flush=True)
        return
    if name == 'memory':
        text = ', '.join('%d folder%s: %d/%d KiB' % (n, '' if n == 1 else 's', a, b)
                         for n, (a, b) in sorted(result.items()))
        print('%s resident (first/second device) %s' % (head, text), flush=True)
        return
    if name in IDLE:
        print('%s idle CPU %6.3f / %6.3f s a minute' % (head, result['a'][1], result['b'][1]),
              flush=True)
        return
    line = '%s %8.3f s   peak RSS %7d / %7d KiB   CPU %7.2f / %7.2f s' % (
        head, result['seconds'], result['a'][0], result['b'][0], result['a'][1], result['b'][1])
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


def medians(rounds):
    """The medians over the rounds that did not fail, or None."""
    good = [r for r in rounds if 'error' not in r]
    if not good:
        return None
    out = {'seconds': statistics.median(r['seconds'] for r in good), 'rounds': len(good)}
    for device in ('a', 'b'):
        out[device] = (statistics.median(r[device][0] for r in good),
                       statistics.median(r[device][1] for r in good))
    for key in ('settled_a', 'settled_b'):
        if all(key in r for r in good):
            out[key] = statistics.median(r[key] for r in good)
    return out


AIMS = {
    'changes': 'defaults against defaults',
    'changes@1s': 'both change delays at 1 s',
}


def summary(results, kinds):
    print('\n== medians over the rounds; vudi / Syncthing (below 1: vudi is faster or smaller)')
    for label, by_kind in results.items():
        if label == 'memory':
            continue
        got = {kind: medians(by_kind[kind]) for kind in kinds}
        if label in IDLE:
            for kind in kinds:
                if got[kind]:
                    print('%-10s %-9s idle CPU %6.3f / %6.3f s a minute   (%d rounds)' % (
                        label, kind, got[kind]['a'][1], got[kind]['b'][1], got[kind]['rounds']))
            mine, other = got.get('vudi'), got.get('syncthing')
            if mine and other:
                print('%-10s ratio     idle CPU first %s second %s' % (
                    label, ratio(mine['a'][1], other['a'][1]), ratio(mine['b'][1], other['b'][1])))
            continue
        for kind in kinds:
            m = got[kind]
            if m is None:
                print('%-10s %-9s every round failed' % (label, kind))
                continue
            line = '%-10s %-9s %8.3f s   receiver peak RSS %7d KiB   CPU %6.2f / %6.2f s' % (
                label, kind, m['seconds'], m['b'][0], m['a'][1], m['b'][1])
            if 'settled_b' in m:
                line += '   resident %ds later %d / %d KiB' % (SETTLE_SECONDS, m['settled_a'],
                                                              m['settled_b'])
            print(line + '   (%d rounds)' % m['rounds'])
        mine, other = got.get('vudi'), got.get('syncthing')
        if mine and other:
            print('%-10s ratio     time %s, receiver peak RSS %s, CPU sender %s receiver %s%s' % (
                label, ratio(mine['seconds'], other['seconds']), ratio(mine['b'][0], other['b'][0]),
                ratio(mine['a'][1], other['a'][1]), ratio(mine['b'][1], other['b'][1]),
                ' (%s)' % AIMS[label] if label in AIMS else ''))
            if 'settled_b' in mine and 'settled_b' in other:
                print('%-10s ratio     resident %ds after arrival: sender %s receiver %s' % (
                    label, SETTLE_SECONDS, ratio(mine['settled_a'], other['settled_a']),
                    ratio(mine['settled_b'], other['settled_b'])))
    if 'memory' in results:
        for kind in kinds:
            good = [r for r in results['memory'][kind] if 'error' not in r]
            if not good:
                continue
            for device, name in ((0, 'first device'), (1, 'second device')):
                each = statistics.median(per_folder(r, device) for r in good)
                print('memory     %-9s %s: %.0f KiB per shared folder with a connected peer' %
                      (kind, name, each))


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
    parser.add_argument('--only', default='small,medium,big,changes,changes@1s,folders50,memory,idle,idle50')
    parser.add_argument('--kinds', default='vudi,syncthing')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--settle', type=float, default=10.0,
                        help='seconds a pair runs before its memory is read')
    parser.add_argument('--idle-settle', type=float, default=60.0,
                        help='seconds an idle pair runs in step before its CPU time is read')
    parser.add_argument('--idle', type=float, default=60.0,
                        help='seconds over which an idle pair\'s CPU time is read')
    parser.add_argument('--keep', action='store_true')
    parser.add_argument('--logs', default=None,
                        help='a folder that keeps each device\'s log when its pair is removed')
    parser.add_argument('--profile', default=None)
    parser.add_argument('--vudi-setting', action='append', default=[], metavar='KEY=VALUE',
                        help='a top-level setting of both vudi devices\' configuration, its '
                        'value in JSON (e.g. direct_torrent_mem_limit=33554432); repeatable')
    args = parser.parse_args()
    args.vudi_settings = {}
    for item in args.vudi_setting:
        key, sep, value = item.partition('=')
        if not sep or not key:
            sys.exit('--vudi-setting wants KEY=VALUE, not %r' % item)
        try:
            json.loads(value)
        except ValueError:
            sys.exit('--vudi-setting %s: the value is not JSON' % key)
        args.vudi_settings[key] = value
    if not os.access(args.vudi, os.X_OK):
        sys.exit('no program at %s' % args.vudi)
    kinds = args.kinds.split(',')
    if 'syncthing' in kinds and not args.syncthing:
        sys.exit('syncthing is not installed (apt-get install syncthing)')
    if args.profile:
        args.profile = os.path.abspath(args.profile)
    if args.logs:
        args.logs = os.path.abspath(args.logs)
    labels = args.only.split(',')
    for label in labels:
        if label.split('@')[0] not in set(WORKLOADS) | {'folders50', 'memory'} | set(IDLE):
            sys.exit('no workload %s' % label)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix='syncthing_pair.')
    os.makedirs(work, exist_ok=True)
    try:
        src = os.path.join(work, 'src')
        os.makedirs(src, exist_ok=True)
        names = {label.split('@')[0] for label in labels}
        if 'small' in names:
            SMALL_EXPECTED.update(make_small(src))
        if 'medium' in names:
            MEDIUM_EXPECTED.update(make_medium(src))
        if 'big' in names:
            BIG_EXPECTED.update(make_big(os.path.join(src, 'big.bin')))
        results = run_rounds(kinds, args, work, labels)
        summary(results, kinds)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()

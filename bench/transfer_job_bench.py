#!/usr/bin/env python3
"""A transfer job from one vudi to another, beside the same tree synced as a
plain folder between the same two programs in the same run.

Two programs on loopback (known hosts only; LAN search, trackers, relays and
UPnP off). Each round shares a fresh copy of the tree (hard links to the
same files, so each is indexed anew and no bytes are written again) both
ways, the order alternating from one round to the next: as a plain folder,
timed from the receiver's folder being added until it holds every file at
its name and size; and as a transfer job, timed from the commit until the
receiving job reaches SEEDING (the time its files were all in place is
shown beside it). Each is removed after its turn, its files kept. The
figure is the ratio of the medians, job / folder (the aim: at most 1.1);
every received tree is checked byte for byte. Then N jobs of one small file
each are committed in turn and each is waited for, beside one such job
alone: the figure is the time per job of the N over the time of the single
one (the aim: at most 2).

usage: bench/transfer_job_bench.py [--vudi PATH] [--files N] [--size BYTES]
                                   [--rounds N] [--jobs N] [--keep DIR]
  The defaults are the aims' inputs: 10,000 files, 2 GiB in all, 3 rounds,
  1,000 jobs (--jobs 0: the tree alone; --rounds 0: the jobs alone). The
  program defaults to build/release/vudi (cmake -S . -B build/release -G
  Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/release vudi). --keep
  DIR keeps both programs' storage folders (their sync.log) in DIR.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from syncthing_pair import (BenchError, Process, free_port, new_secret, usage,  # noqa: E402
                            wait_until)

LIMIT = 3600


class Program:
    def __init__(self, vudi, base, name):
        self.vudi = vudi
        self.dir = os.path.join(base, name)
        self.port = free_port()
        for sub in ('', 'home', 'store', 'data'):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.proc = None
        self.api = None

    def start(self, peer_port, extra=None):
        config = {'agree_to_EULA': 'yes', 'use_upnp': False, 'listening_port': self.port,
                  'webui': {'listen': '127.0.0.1:0'}, 'net.enable_api': True,
                  'directory_root': os.path.join(self.dir, 'data'),
                  'folder_defaults.use_tracker': False, 'folder_defaults.use_relay': False,
                  'folder_defaults.lan_discovery_mode': 0,
                  'folder_defaults.known_hosts': '127.0.0.1:%d' % peer_port}
        config.update(extra or {})
        with open(os.path.join(self.dir, 'sync.conf'), 'w') as f:
            json.dump(config, f)
        env = dict(os.environ, HOME=os.path.join(self.dir, 'home'))
        env.pop('XDG_DATA_HOME', None)
        argv = [self.vudi, '--config', os.path.join(self.dir, 'sync.conf'), '--storage',
                os.path.join(self.dir, 'store')]
        self.proc = Process(os.path.basename(self.dir), argv, env,
                            os.path.join(self.dir, 'out.txt'))
        port_file = os.path.join(self.dir, 'store', 'http.port')

        def ready():
            try:
                with open(port_file) as f:
                    self.api = 'http://127.0.0.1:%s/api?' % f.read().strip()
                return 'version' in self.call('get_version')
            except (OSError, ValueError):
                return False
        wait_until(ready, 'the API of ' + self.dir, alive=self.proc.alive)

    def call(self, method, **params):
        params = dict(params, method=method, pid_as_token=self.proc.pid)
        with urllib.request.urlopen(self.api + urllib.parse.urlencode(params), timeout=60) as r:
            return r.read().decode()

    def state(self, job_id):
        for job in json.loads(self.call('get_transfers')):
            if job.get('id') == job_id:
                return job.get('state')
        return None

    def stop(self):
        if self.proc:
            self.proc.stop()


def make_tree(root, files, size):
    """`files` files of about size/files bytes in folders of 100."""
    per_file = max(1, size // files)
    chunk = os.urandom(min(per_file, 1 << 20))
    for i in range(files):
        folder = os.path.join(root, 'd%03d' % (i // 100))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, 'f%05d.bin' % i), 'wb') as f:
            left = per_file
            f.write(i.to_bytes(8, 'little'))
            left -= 8
            while left > 0:
                f.write(chunk[:left])
                left -= len(chunk)


def expected_files(root):
    """{relative path: size} of every file of the tree (its own folder left out)."""
    found = {}
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d != '.sync']
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = os.lstat(path).st_size
    return found


def holds(root, expected):
    """Whether every expected file is at its name with its size (a download
    still written under its temporary name does not count)."""
    for relative, size in expected.items():
        try:
            if os.lstat(os.path.join(root, relative)).st_size != size:
                return False
        except OSError:
            return False
    return True


def same_bytes(a_root, b_root, expected):
    """Whether both trees hold the same bytes at every expected name."""
    for relative in expected:
        with open(os.path.join(a_root, relative), 'rb') as a, \
                open(os.path.join(b_root, relative), 'rb') as b:
            while True:
                left, right = a.read(1 << 20), b.read(1 << 20)
                if left != right:
                    return False
                if not left:
                    break
    return True


def linked_copy(source, target):
    """A new tree of hard links to the source's files: each round indexes a
    folder it never saw, while no file's bytes are written again."""
    subprocess.run(['cp', '-al', source, target], check=True)
    shutil.rmtree(os.path.join(target, '.sync'), ignore_errors=True)


def keep_stores(programs, target):
    """Each program's storage folder (its sync.log) copied under `target`."""
    for program in programs:
        shutil.copytree(os.path.join(program.dir, 'store'),
                        os.path.join(target, os.path.basename(program.dir)),
                        ignore=shutil.ignore_patterns('*.db*'), dirs_exist_ok=True)


def count_files(root):
    total = 0
    for _, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d != '.sync']
        total += len(names)
    return total


def read_only(program, secret):
    return json.loads(program.call('get_secrets', secret=secret))['read_only']


def send_job(a, b, source, dest, expected=None):
    """Seconds from the commit until the receiving job seeds, and until its
    files were all in place (when `expected` names them)."""
    secret = new_secret()
    job = json.loads(a.call('add_transfer', secret=secret))['id']
    if json.loads(a.call('add_transfer_path', id=job, path=source, tree_path='tree'))['error']:
        raise BenchError('the source was refused')
    receiver = json.loads(b.call('add_transfer', secret=read_only(a, secret), dir=dest))['id']
    arrived = []
    started = time.monotonic()
    a.call('set_transfer_command', id=job, command='', commit=1)

    def seeding():
        if expected is not None and not arrived and holds(dest, expected):
            arrived.append(time.monotonic() - started)
        return b.state(receiver) == 'SEEDING'
    wait_until(seeding, 'the job to seed', limit=LIMIT, step=0.2)
    seconds = time.monotonic() - started
    if expected is not None and not same_bytes(source, dest, expected):
        raise BenchError('the job delivered other bytes')
    return seconds, (arrived[0] if arrived else seconds), (job, receiver)


def folder_round(a, b, tree, dest, expected):
    """Seconds from the receiver's folder being added until it holds the tree."""
    secret = new_secret()
    a.call('add_folder', dir=tree, secret=secret, force=1)
    started = time.monotonic()
    b.call('add_folder', dir=dest, secret=read_only(a, secret), force=1)
    wait_until(lambda: holds(dest, expected), 'the folder', limit=LIMIT, step=0.2)
    seconds = time.monotonic() - started
    for program in (a, b):
        for folder in json.loads(program.call('get_folders')):
            program.call('remove_folder', secret=folder['secret'])
    if not same_bytes(tree, dest, expected):
        raise BenchError('the folder arrived with other bytes')
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(HERE, '..', 'build', 'release', 'vudi'))
    parser.add_argument('--files', type=int, default=10000)
    parser.add_argument('--size', type=int, default=2 << 30)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--jobs', type=int, default=1000)
    parser.add_argument('--keep', help='keep the storage folders here')
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix='transfer_job_bench.')
    a = Program(os.path.abspath(args.vudi), base, 'a')
    b = Program(os.path.abspath(args.vudi), base, 'b')
    try:
        a.start(b.port)
        b.start(a.port)
        source = os.path.join(base, 'source')
        make_tree(source, args.files, args.size)
        expected = expected_files(source)

        # The tree as a plain folder and as a job, the order alternating.
        times = {'folder': [], 'job': []}
        for round_number in range(args.rounds):
            order = ('folder', 'job') if round_number % 2 == 0 else ('job', 'folder')
            for kind in order:
                tree = os.path.join(a.dir, 'data', '%s%d' % (kind, round_number))
                linked_copy(source, tree)
                dest = os.path.join(b.dir, 'data', '%s%d' % (kind, round_number))
                cpu = usage(a.proc.pid)[2] + usage(b.proc.pid)[2]
                if kind == 'folder':
                    seconds = folder_round(a, b, tree, dest, expected)
                    split = ''
                else:
                    seconds, arrived, ids = send_job(a, b, tree, dest, expected)
                    split = ' (the files in place after %.2f s)' % arrived
                    # Its files stay; the job goes, as the folder does.
                    a.call('remove_transfer', id=ids[0])
                    b.call('remove_transfer', id=ids[1])
                cpu = usage(a.proc.pid)[2] + usage(b.proc.pid)[2] - cpu
                times[kind].append(seconds)
                print('round %d: %s %.2f s%s, both programs %.1f CPU s' %
                      (round_number + 1, kind, seconds, split, cpu), flush=True)
                shutil.rmtree(dest, ignore_errors=True)
                shutil.rmtree(tree, ignore_errors=True)
        if args.rounds > 0:
            folder = statistics.median(times['folder'])
            job = statistics.median(times['job'])
            print('tree: %d files, %d bytes, %d rounds' % (args.files, args.size, args.rounds))
            print('median folder %.2f s, job %.2f s, job/folder %.2f (aim <= 1.10)' %
                  (folder, job, job / folder), flush=True)
        if args.jobs <= 0:
            return

        # One small job alone, then many in turn, each from a source of its own.
        def small(name):
            path = os.path.join(a.dir, 'data', name)
            os.makedirs(path)
            with open(os.path.join(path, 'one.txt'), 'wb') as f:
                f.write(os.urandom(1000))
            return path
        single = send_job(a, b, small('single'), os.path.join(b.dir, 'data', 'single'))[0]
        sources = [small('many%04d' % i) for i in range(args.jobs)]
        started = time.monotonic()
        for i, path in enumerate(sources):
            send_job(a, b, path, os.path.join(b.dir, 'data', 'many%04d' % i))
            if (i + 1) % 100 == 0:
                print('  %d jobs, %.3f s a job so far' %
                      (i + 1, (time.monotonic() - started) / (i + 1)), flush=True)
        per_job = (time.monotonic() - started) / args.jobs
        print('single job %.3f s, per job of %d %.3f s, ratio %.2f (aim <= 2.00)' %
              (single, args.jobs, per_job, per_job / single))
    finally:
        a.stop()
        b.stop()
        if args.keep:
            keep_stores((a, b), args.keep)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == '__main__':
    try:
        main()
    except BenchError as error:
        sys.exit('transfer_job_bench: %s' % error)

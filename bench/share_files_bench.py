#!/usr/bin/env python3
"""Files sent by link from one vudi to another, beside the same tree synced as
a plain folder between the same two programs in the same run.

Two programs on loopback (known hosts only; LAN search, trackers, relays and
UPnP off). Each round shares a fresh copy of the tree (hard links to the
same files, so each is indexed anew and no bytes are written again) both
ways, the order alternating from one round to the next: as a plain folder,
timed from the receiver's folder being added until it holds every file at
its name and size; and by link through the pages' actions, its top-level
folders added to one sending job, timed from "commitmasterjob" until the
receiving job reaches SEEDING. Each side's folder or jobs are removed after
its turn. The figures are the medians over the rounds and the ratio of
those medians, link / folder (the aim: at most 1.1); every received tree is
checked byte for byte against the source.

usage: bench/share_files_bench.py [--vudi PATH] [--files N] [--size BYTES]
                                  [--rounds N] [--keep DIR] [--profile DIR]
  The defaults are the aim's inputs: 1,000 files, 1 GiB in all, 3 rounds.
  The program defaults to build/release/vudi (cmake -S . -B build/release
  -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/release vudi).
  --keep DIR keeps both programs' storage folders (their sync.log) in DIR;
  --profile DIR records both with `perf record -g` into DIR.
"""

import argparse
import base64
import http.cookiejar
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
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from syncthing_pair import BenchError, usage, wait_until  # noqa: E402
import transfer_job_bench as jobs  # noqa: E402

LIMIT = 3600
LOGIN = 'admin:bench pw'


class Pages:
    """The pages' side of one program: the login, the session cookie and its
    token."""

    def __init__(self, program):
        with open(os.path.join(program.dir, 'store', 'http.port')) as f:
            self.base = 'http://127.0.0.1:%s' % f.read().strip()
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.auth = 'Basic ' + base64.b64encode(LOGIN.encode()).decode()
        page = self.get('/gui/token.html')
        found = re.search(r"<div id='token'[^>]*>([^<]+)<", page)
        if not found:
            raise BenchError('no session token')
        self.token = found.group(1)

    def get(self, path):
        request = urllib.request.Request(self.base + path, headers={'Authorization': self.auth})
        with self.opener.open(request, timeout=120) as r:
            return r.read().decode()

    def action(self, name, **params):
        query = urllib.parse.urlencode(dict(params, token=self.token, action=name))
        return json.loads(self.get('/gui/?' + query) or '{}')


class Program(jobs.Program):
    """The job benchmark's program, with a login on its web UI."""

    def start(self, peer_port):
        conf = os.path.join(self.dir, 'sync.conf')
        real_dump = json.dump

        def with_login(settings, f, *rest, **named):
            settings['webui']['login'] = 'admin'
            settings['webui']['password'] = LOGIN.split(':', 1)[1]
            real_dump(settings, f, *rest, **named)
        json.dump = with_login
        try:
            super().start(peer_port)
        finally:
            json.dump = real_dump
        assert os.path.exists(conf)

    def call(self, method, **params):
        # The command API asks for the web UI's login once there is one.
        params = dict(params, method=method, pid_as_token=self.proc.pid)
        request = urllib.request.Request(self.api + urllib.parse.urlencode(params), headers={
            'Authorization': 'Basic ' + base64.b64encode(LOGIN.encode()).decode()})
        with urllib.request.urlopen(request, timeout=60) as r:
            return r.read().decode()


def link_round(pages_a, pages_b, b, tree, downloads, expected):
    """Seconds from "commitmasterjob" until the receiving job seeds."""
    job = pages_a.action('addmasterjob')['value']['id']
    for name in sorted(os.listdir(tree)):
        if name == '.sync':
            continue
        added = pages_a.action('addpathtojob', id=job, path=os.path.join(tree, name))
        if added['value']['result'] != 1:
            raise BenchError('%s was refused' % name)
    os.makedirs(downloads)
    started = time.monotonic()
    link = pages_a.action('commitmasterjob', id=job)['value']['link']
    receiver = pages_b.action('addslavejob', link=link, path=downloads)['value']['id']
    arrived = []

    def seeding():
        # When the files were all in place, for the figures' split.
        if not arrived:
            places = os.listdir(downloads)
            if places and jobs.holds(os.path.join(downloads, places[0]), expected):
                arrived.append(time.monotonic() - started)
        return b.state(int(receiver)) == 'SEEDING'
    wait_until(seeding, 'the receiver to seed', limit=LIMIT, step=0.2)
    seconds = time.monotonic() - started
    print('  the files in place after %.2f s, seeding after %.2f s' %
          (arrived[0] if arrived else seconds, seconds), flush=True)
    pages_a.action('removejob', id=job)
    pages_b.action('removejob', id=receiver)
    # The job's own folder under the download folder holds the files.
    places = [os.path.join(downloads, name) for name in os.listdir(downloads)]
    if len(places) != 1 or not jobs.holds(places[0], expected):
        raise BenchError('the link delivered another tree')
    if not jobs.same_bytes(tree, places[0], expected):
        raise BenchError('the link delivered other bytes')
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(HERE, '..', 'build', 'release', 'vudi'))
    parser.add_argument('--files', type=int, default=1000)
    parser.add_argument('--size', type=int, default=1 << 30)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--keep', help='keep the storage folders here')
    parser.add_argument('--profile', help='record both programs with perf into this folder')
    args = parser.parse_args()
    profilers = []
    base = tempfile.mkdtemp(prefix='share_files_bench.')
    a = Program(os.path.abspath(args.vudi), base, 'a')
    b = Program(os.path.abspath(args.vudi), base, 'b')
    try:
        a.start(b.port)
        b.start(a.port)
        if args.profile:
            os.makedirs(args.profile, exist_ok=True)
            for program in (a, b):
                data = os.path.join(args.profile, os.path.basename(program.dir) + '.perf.data')
                profilers.append(subprocess.Popen(
                    ['perf', 'record', '-g', '-F', '499', '-o', data, '-p', str(program.proc.pid)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        source = os.path.join(base, 'source')
        jobs.make_tree(source, args.files, args.size)
        expected = jobs.expected_files(source)
        pages_a = Pages(a)
        pages_b = Pages(b)
        times = {'folder': [], 'link': []}
        for round_number in range(args.rounds):
            order = ('folder', 'link') if round_number % 2 == 0 else ('link', 'folder')
            for kind in order:
                tree = os.path.join(a.dir, 'data', '%s%d' % (kind, round_number))
                jobs.linked_copy(source, tree)
                dest = os.path.join(b.dir, 'data', '%s%d' % (kind, round_number))
                cpu = usage(a.proc.pid)[2] + usage(b.proc.pid)[2]
                if kind == 'folder':
                    seconds = jobs.folder_round(a, b, tree, dest, expected)
                else:
                    seconds = link_round(pages_a, pages_b, b, tree, dest, expected)
                cpu = usage(a.proc.pid)[2] + usage(b.proc.pid)[2] - cpu
                times[kind].append(seconds)
                print('round %d: %s %.2f s, both programs %.1f CPU s' %
                      (round_number + 1, kind, seconds, cpu), flush=True)
                shutil.rmtree(dest, ignore_errors=True)
                shutil.rmtree(tree, ignore_errors=True)
        folder = statistics.median(times['folder'])
        link = statistics.median(times['link'])
        print('tree: %d files, %d bytes, %d rounds' % (args.files, args.size, args.rounds))
        print('median folder %.2f s, link %.2f s, link/folder %.2f (aim <= 1.10)' %
              (folder, link, link / folder))
    finally:
        for profiler in profilers:
            profiler.send_signal(signal.SIGINT)
            profiler.wait()
        a.stop()
        b.stop()
        if args.keep:
            jobs.keep_stores((a, b), args.keep)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == '__main__':
    try:
        main()
    except BenchError as error:
        sys.exit('share_files_bench: %s' % error)

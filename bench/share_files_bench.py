#!/usr/bin/env python3
"""Files sent by link from one vudi to another, beside the same tree synced as
a plain folder between the same two programs in the same run.

Two programs on loopback (known hosts only; LAN search, trackers, relays and
UPnP off). First the tree is shared as a plain folder: the time is from the
receiver's folder being added until it holds every file. Then the same tree's
top-level folders are sent by link through the pages' actions: the time is
from "commitmasterjob" until the receiving job reaches SEEDING. The figure is
the ratio link / folder (the aim: at most 1.1).

usage: bench/share_files_bench.py [--vudi PATH] [--files N] [--size BYTES]
  The defaults are the aim's inputs: 1,000 files, 1 GiB in all. The program
  defaults to build/release/vudi (cmake -S . -B build/release -G Ninja
  -DCMAKE_BUILD_TYPE=Release && ninja -C build/release vudi).
"""

import argparse
import base64
import http.cookiejar
import json
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from syncthing_pair import BenchError, wait_until  # noqa: E402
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(HERE, '..', 'build', 'release', 'vudi'))
    parser.add_argument('--files', type=int, default=1000)
    parser.add_argument('--size', type=int, default=1 << 30)
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix='share_files_bench.')
    a = Program(os.path.abspath(args.vudi), base, 'a')
    b = Program(os.path.abspath(args.vudi), base, 'b')
    try:
        a.start(b.port)
        b.start(a.port)
        source = os.path.join(a.dir, 'data', 'tree')
        jobs.make_tree(source, args.files, args.size)

        secret = jobs.new_secret()
        a.call('add_folder', dir=source, secret=secret, force=1)
        folder_dest = os.path.join(b.dir, 'data', 'folder')
        started = time.monotonic()
        b.call('add_folder', dir=folder_dest, secret=jobs.read_only(a, secret), force=1)
        wait_until(lambda: jobs.count_files(folder_dest) >= args.files, 'the folder',
                   limit=LIMIT, step=0.2)
        folder_seconds = time.monotonic() - started
        for folder in json.loads(a.call('get_folders')):
            a.call('remove_folder', secret=folder['secret'])

        pages_a = Pages(a)
        pages_b = Pages(b)
        job = pages_a.action('addmasterjob')['value']['id']
        for name in sorted(os.listdir(source)):
            if name == '.sync':
                continue
            added = pages_a.action('addpathtojob', id=job, path=os.path.join(source, name))
            if added['value']['result'] != 1:
                raise BenchError('%s was refused' % name)
        downloads = os.path.join(b.dir, 'data', 'downloads')
        os.makedirs(downloads)
        started = time.monotonic()
        link = pages_a.action('commitmasterjob', id=job)['value']['link']
        receiver = pages_b.action('addslavejob', link=link, path=downloads)['value']['id']
        wait_until(lambda: b.state(int(receiver)) == 'SEEDING', 'the receiver to seed',
                   limit=LIMIT, step=0.2)
        link_seconds = time.monotonic() - started
        print('tree: %d files, %d bytes' % (args.files, args.size))
        print('folder %.2f s, link %.2f s, link/folder %.2f (aim <= 1.10)' %
              (folder_seconds, link_seconds, link_seconds / folder_seconds))
    finally:
        a.stop()
        b.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == '__main__':
    try:
        main()
    except BenchError as error:
        sys.exit('share_files_bench: %s' % error)

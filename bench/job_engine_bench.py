#!/usr/bin/env python3
"""The job engine of two managed vudi programs on loopback, beside what the
same programs and the system do for the same work in the same run.

Printed:
  - a tree sent with "sendfiles" on one agent and received with "recvfiles"
    on the other, timed from the "recvfiles" request to its reply, beside
    the same tree as a plain folder between the same two programs, timed
    from the receiver's folder being added until it holds every file; the
    ratio job / folder (aim: at most 1.1). Both start once the sender has
    indexed its side.
  - a reply answered from the response cache: the median time from a
    repeated request to its reply, beside the median round trip of an
    "action_cancel" on the same connection (the agent answers a server's
    "ping" with nothing, so this is the cheapest round trip it has); the
    ratio (aim: at most 2).
  - "runfunction" of an empty script (one newline: the engine refuses an
    empty text): the median time from request to
    reply, beside the median time to start /bin/sh on a script file and
    see it end; the ratio (aim: at most 3).

The management server is a small one of this benchmark's own, written from
the wire format (TLS, then frames of a 4-byte big-endian length and one JSON
object): it approves the agent, sends its policy and requests, and takes the
replies. Its certificate is a throwaway one made by `openssl req`.

usage: bench/job_engine_bench.py [--vudi PATH] [--files N] [--size BYTES]
                                 [--repeats N] [--keep]
  The defaults are the aims' inputs: 10,000 files, 2 GiB in all, 200
  repeats. The program defaults to build/release/vudi (cmake -S . -B
  build/release -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C
  build/release vudi). Both programs keep to this machine: they find each
  other by known hosts on loopback, with trackers, relays, LAN search and
  UPnP off (in a network namespace of only loopback the programs would see
  no network and never connect).
"""

import argparse
import json
import os
import queue
import shutil
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from management_agent_bench import ManagementServer  # noqa: E402
from syncthing_pair import BenchError, new_secret, wait_until  # noqa: E402
from transfer_job_bench import Program, count_files, make_tree  # noqa: E402

LIMIT = 3600
MAX_FRAME = 64 << 20


class AgentServer(ManagementServer):
    """One agent's management server: approves it, sends what it is given,
    and queues the agent's job replies and action replies as they arrive."""

    def __init__(self, work):
        os.makedirs(work, exist_ok=True)
        self.replies = queue.Queue()
        self.approved = threading.Event()
        self.conn = None
        self.send_lock = threading.Lock()
        super().__init__(work)

    def send_message(self, message):
        with self.send_lock:
            self.send(self.conn, message)

    def serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conn = conn
            while True:
                head = self.read_exact(conn, 4)
                if head is None:
                    return
                length = struct.unpack('>I', head)[0]
                if length > MAX_FRAME:
                    return
                body = self.read_exact(conn, length)
                if body is None:
                    return
                arrived = time.monotonic()
                message = json.loads(body)
                kind = message.get('m', '')
                if kind == 'id':
                    self.send_message({'m': 'status', 'subsystem': 'auth',
                                       'status': 'approved'})
                    self.approved.set()
                if 'confirmId' in message:
                    self.send_message({'m': 'confirm', 'id': message['confirmId']})
                if kind in ('halvernCpu', 'action_cancel'):
                    self.replies.put((arrived, message))
        except (OSError, ValueError, ssl.SSLError):
            return

    def round_trip(self, message, limit=LIMIT):
        """(seconds, reply) of one request answered on the connection."""
        started = time.monotonic()
        self.send_message(message)
        try:
            arrived, reply = self.replies.get(timeout=limit)
        except queue.Empty:
            raise BenchError('no reply to ' + json.dumps(message)[:200])
        return arrived - started, reply


class Agent(Program):
    """A program of transfer_job_bench's kind, managed by a server of its own."""

    def __init__(self, vudi, work, name):
        super().__init__(vudi, work, name)
        self.server = AgentServer(os.path.join(work, name + '-server'))

    def start(self, peer_port):
        super().start(peer_port, {'management_server':
                                  {'host': '127.0.0.1:%d' % self.server.port}})
        if not self.server.approved.wait(LIMIT):
            raise BenchError(self.dir + ' never registered')

    def folder(self, path):
        for record in json.loads(self.call('get_folders')):
            if record.get('dir') == path:
                return record
        return None


def job_policy(secret, peer_port):
    """A policy with the job "run1" and the folder policy of one secret."""
    prefs = {'folder_defaults.known_hosts': '127.0.0.1:%d' % peer_port,
             'folder_defaults.use_tracker': False, 'folder_defaults.use_relay': False,
             'folder_defaults.lan_discovery_mode': 0}
    return {'m': 'policy', 'id': 1, 'folders': {'items': [
        {'id': 'wf1', 'type': 'workflowJob', 'name': 'bench', 'secret': new_secret(),
         'workflowRunId': 'run1'},
        {'id': 'x1', 'type': 'workflowTransfer', 'workflowTransferId': 'wf1', 'secret': secret,
         'preferences': prefs}]}}


class Requests:
    def __init__(self):
        self.next = 0

    def __call__(self, cmd, **arguments):
        self.next += 1
        return dict(arguments, m='halvernCpu', id={'job': 'run1', 'reqId': self.next}, cmd=cmd)


def value_of(reply):
    if 'error' in reply:
        raise BenchError('error reply: ' + json.dumps(reply)[:300])
    return reply.get('value')


def median_ms(samples):
    return statistics.median(samples) * 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(HERE, '..', 'build', 'release', 'vudi'))
    parser.add_argument('--files', type=int, default=10000)
    parser.add_argument('--size', type=int, default=2 << 30)
    parser.add_argument('--repeats', type=int, default=200)
    parser.add_argument('--keep', action='store_true', help='keep the work folder (its logs)')
    args = parser.parse_args()
    vudi = os.path.abspath(args.vudi)
    if not os.access(vudi, os.X_OK):
        raise BenchError('not found: ' + vudi)
    work = tempfile.mkdtemp(prefix='job_engine_bench.')
    a = Agent(vudi, work, 'a')
    b = Agent(vudi, work, 'b')
    request = Requests()
    try:
        a.start(b.port)
        b.start(a.port)
        source = os.path.join(a.dir, 'data', 'tree')
        make_tree(source, args.files, args.size)

        # The plain folder, once the sender indexed it.
        secret = new_secret()
        a.call('add_folder', dir=source, secret=secret, force=1)

        def indexed():
            record = a.folder(source)
            return record and record.get('files', 0) >= args.files and not record.get('indexing')
        wait_until(indexed, 'the sender to index', limit=LIMIT, step=0.2, alive=a.proc.alive)
        read_only = json.loads(a.call('get_secrets', secret=secret))['read_only']
        folder_dest = os.path.join(b.dir, 'data', 'folder')
        started = time.monotonic()
        b.call('add_folder', dir=folder_dest, secret=read_only, force=1)
        wait_until(lambda: count_files(folder_dest) >= args.files, 'the folder', limit=LIMIT,
                   step=0.2)
        folder_seconds = time.monotonic() - started
        a.call('remove_folder', secret=secret)
        b.call('remove_folder', secret=read_only)

        # The same tree with the job engine, under a secret of its own.
        secret = new_secret()
        read_only = json.loads(a.call('get_secrets', secret=secret))['read_only']
        a.server.send_message(job_policy(secret, b.port))
        b.server.send_message(job_policy(read_only, a.port))
        _, sent = a.server.round_trip(request('sendfiles', opts={
            'rw_secret': secret, 'location': source}))
        sent_hash = value_of(sent)
        job_dest = os.path.join(b.dir, 'data', 'job')
        job_seconds, received = b.server.round_trip(request('recvfiles', opts={
            'ro_secret': read_only, 'location': job_dest}))
        if value_of(received) != sent_hash:
            # The sender's tree takes in the receiver when it first joins: a
            # new "sendfiles" replies the tree as it is now.
            _, again = a.server.round_trip(request('sendfiles', opts={
                'rw_secret': secret, 'location': source}))
            if value_of(again) != value_of(received):
                raise BenchError('the hashes differ: %s %s' % (value_of(again),
                                                               value_of(received)))
        if count_files(job_dest) < args.files:
            raise BenchError('the receiver lacks files after its reply')
        print('tree: %d files, %d bytes' % (args.files, args.size))
        print('folder %.2f s, recvfiles %.2f s, job/folder %.3f (aim <= 1.10)' %
              (folder_seconds, job_seconds, job_seconds / folder_seconds))

        # A reply from the cache beside the cheapest round trip.
        script = request('runfunction', lang='sh', name='empty', shell='/bin/sh', text='\n',
                         args=[])
        first, reply = a.server.round_trip(script)
        value_of(reply)
        cached = []
        plain = []
        for i in range(args.repeats):
            cached.append(a.server.round_trip(script)[0])
            seconds, reply = a.server.round_trip({'m': 'action_cancel', 'token': 'none%d' % i})
            if reply.get('m') != 'action_cancel':
                raise BenchError('unexpected reply ' + json.dumps(reply))
            plain.append(seconds)
        print('cached reply %.3f ms, action_cancel round trip %.3f ms, ratio %.2f (aim <= 2)' %
              (median_ms(cached), median_ms(plain), median_ms(cached) / median_ms(plain)))

        # An empty script through the engine beside /bin/sh on a script file.
        runs = []
        for _ in range(args.repeats):
            runs.append(a.server.round_trip(request('runfunction', lang='sh', name='empty',
                                                    shell='/bin/sh', text='\n', args=[]))[0])
        script_file = os.path.join(work, 'empty.sh')
        with open(script_file, 'w') as f:
            f.write('\n')
        shells = []
        for _ in range(args.repeats):
            started = time.monotonic()
            subprocess.run(['/bin/sh', script_file], check=True)
            shells.append(time.monotonic() - started)
        print('runfunction %.3f ms (first %.3f ms), /bin/sh %.3f ms, ratio %.2f (aim <= 3)' %
              (median_ms(runs), first * 1000.0, median_ms(shells),
               median_ms(runs) / median_ms(shells)))
    finally:
        a.stop()
        b.stop()
        if args.keep:
            print('kept: ' + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    try:
        main()
    except BenchError as error:
        sys.exit('job_engine_bench: %s' % error)

#!/usr/bin/env python3
"""The cost of being managed: two vudi programs with the same 1,000 folders
side by side in the same run, one reporting to a management server on
loopback, one unmanaged.

Printed, over the measured period:
  - each program's CPU time and their ratio, managed over unmanaged (aim: at
    most 1.2);
  - each program's resident memory at the end and their ratio (aim: at most
    1.1);
  - what the agent sent meanwhile, by message type.

The server is a small one of this benchmark's own, written from the wire
format (TLS, then frames of a 4-byte big-endian length and one JSON object):
it approves the agent's registration, confirms what asks for confirmation and
counts the rest. Its certificate is a throwaway one made by `openssl req`.

usage: bench/management_agent_bench.py [--vudi PATH] [--folders N]
                                       [--seconds S] [--keep]
  The program defaults to build/bench/vudi: cmake -S . -B build/bench -G Ninja
  -DCMAKE_BUILD_TYPE=Release -DVUDI_TESTS=OFF -DVUDI_BENCH=ON && ninja -C
  build/bench vudi. The aims are for --folders 1000 --seconds 600 (the
  defaults).
  Both programs keep to this machine: the benchmark runs itself in a network
  namespace of its own with only loopback (unshare -n; as root), and every
  folder has trackers, relays and LAN search off; the programs have no UPnP.
"""

import argparse
import collections
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from syncthing_pair import BenchError, Process, free_port, new_secret, usage, wait_until  # noqa: E402

# Frames larger than this end the connection: no agent sends one.
MAX_FRAME = 64 << 20


class ManagementServer:
    """Approves every agent, confirms what asks for it, counts by type."""

    def __init__(self, work):
        self.cert = os.path.join(work, 'server.pem')
        self.key = os.path.join(work, 'server.key')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
                        'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', self.key, '-out',
                        self.cert, '-days', '2', '-subj', '/CN=127.0.0.1'],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(self.cert, self.key)
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.counts = collections.Counter()
        self.shares = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(raw,), daemon=True).start()

    @staticmethod
    def read_exact(conn, count):
        data = b''
        while len(data) < count:
            chunk = conn.recv(count - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    @staticmethod
    def send(conn, message):
        body = json.dumps(message).encode()
        conn.sendall(struct.pack('>I', len(body)) + body)

    def serve(self, raw):
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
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
                message = json.loads(body)
                kind = message.get('m', '')
                with self.lock:
                    self.counts[kind] += 1
                    if kind == 'status':
                        self.shares = max(self.shares, len(message.get('shares', [])))
                if kind == 'id':
                    self.send(conn, {'m': 'status', 'subsystem': 'auth', 'status': 'approved'})
                if 'confirmId' in message:
                    self.send(conn, {'m': 'confirm', 'id': message['confirmId']})
        except (OSError, ValueError, ssl.SSLError):
            return

    def snapshot(self):
        with self.lock:
            return collections.Counter(self.counts), self.shares


class Device:
    def __init__(self, work, name, vudi, folders, server_port):
        self.dir = os.path.join(work, name)
        self.vudi = vudi
        for sub in ('home', 'store'):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        shared = []
        for i, secret in enumerate(folders):
            path = os.path.join(self.dir, 'folders', '%04d' % i)
            os.makedirs(path, exist_ok=True)
            with open(os.path.join(path, 'note.txt'), 'w') as f:
                f.write('folder %d\n' % i)
            shared.append({'secret': secret, 'dir': path, 'use_relay_server': False,
                           'use_tracker': False, 'search_lan': False})
        config = {'agree_to_EULA': 'yes', 'use_upnp': False, 'listening_port': free_port(),
                  'device_name': name, 'shared_folders': shared}
        if server_port:
            config['management_server'] = {'host': '127.0.0.1:%d' % server_port}
        self.config = os.path.join(self.dir, 'sync.conf')
        with open(self.config, 'w') as f:
            json.dump(config, f)
        self.process = None

    def start(self):
        env = dict(os.environ, HOME=os.path.join(self.dir, 'home'))
        self.process = Process(os.path.basename(self.dir),
                               [self.vudi, '--config', self.config, '--storage',
                                os.path.join(self.dir, 'store')],
                               env, os.path.join(self.dir, 'out.txt'))

    def stop(self):
        if self.process:
            self.process.stop()
            self.process = None


def in_own_network():
    """Runs this script again in a network namespace with only loopback."""
    if os.environ.get('MANAGEMENT_BENCH_NETNS') or os.geteuid() != 0:
        return
    os.environ['MANAGEMENT_BENCH_NETNS'] = '1'
    os.execvp('unshare', ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


def main():
    in_own_network()
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=os.path.join(ROOT, 'build', 'bench', 'vudi'))
    parser.add_argument('--folders', type=int, default=1000)
    parser.add_argument('--seconds', type=int, default=600)
    parser.add_argument('--keep', action='store_true', help='keep the work folder (its logs)')
    args = parser.parse_args()
    if not os.access(args.vudi, os.X_OK):
        raise BenchError('not found: ' + args.vudi)
    work = tempfile.mkdtemp(prefix='management-bench.')
    devices = []
    try:
        server = ManagementServer(work)
        secrets = [new_secret() for _ in range(args.folders)]
        managed = Device(work, 'managed', args.vudi, secrets, server.port)
        plain = Device(work, 'plain', args.vudi, secrets, None)
        devices = [managed, plain]
        for device in devices:
            device.start()
        # Loaded and reporting: a status that lists every folder.
        wait_until(lambda: server.snapshot()[1] >= args.folders, 'a status of every folder',
                   limit=1800, step=1, alive=managed.process.alive)
        time.sleep(30)
        before = {d: usage(d.process.pid) for d in devices}
        sent_before, _ = server.snapshot()
        time.sleep(args.seconds)
        after = {d: usage(d.process.pid) for d in devices}
        sent_after, _ = server.snapshot()
        for device in devices:
            if not device.process.alive():
                raise BenchError(device.dir + ' ended during the run')
        cpu = {d: after[d][2] - before[d][2] for d in devices}
        rss = {d: after[d][1] for d in devices}
        print('folders: %d, measured: %d s' % (args.folders, args.seconds))
        print('CPU time: managed %.2f s, unmanaged %.2f s, ratio %.3f (aim <= 1.2)'
              % (cpu[managed], cpu[plain], cpu[managed] / max(cpu[plain], 0.01)))
        print('resident memory: managed %d KiB, unmanaged %d KiB, ratio %.3f (aim <= 1.1)'
              % (rss[managed], rss[plain], rss[managed] / max(rss[plain], 1)))
        sent = sent_after - sent_before
        print('sent by the agent meanwhile: ' +
              ', '.join('%s %d' % (kind, count) for kind, count in sorted(sent.items())))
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
        sys.exit('management_agent_bench: %s' % error)

#!/usr/bin/env python3
"""Two management actions beside the standard tools doing the same work in
the same run.

upload: an agent's "upload_logs" of one log archive of --mib MiB (random
bytes, as zipped logs are) to a stand-in HTTPS server
(tests/program/services_server.py, bodies counted and dropped), timed from
the action to the request that ends the report; then `curl -T` of the same
archive to the same server. Ratio agent / curl (aim: at most 1.2).

speed: two agents, each approved by a management server of its own, run
"testNetworkSpeed" for one new secret (one uploads, one downloads) for
--seconds; the figure is the median of the per-second rates the
downloading agent reports in its progress replies. Then iperf3 measures one
TCP stream on loopback for the same time. Ratio agent / iperf3 (aim: at
least 0.5).

The management servers are this benchmark's own, written from the wire
format (TLS, then frames of a 4-byte big-endian length and one JSON
object): each approves its agent and keeps what it sends. The agents have no
folders, so no tracker, relay or LAN search of a folder, and no UPnP; the
speed test, which finds its peer on the local network, runs in a network
namespace of its own with only loopback (unshare -n; as root).

usage: bench/management_actions_bench.py [--vudi PATH] [--mib N]
                                         [--seconds N] [upload|speed|all]
  The program defaults to build/release/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi). Needs openssl, curl and iperf3.
  MANAGEMENT_ACTIONS_BENCH_PERF=DIR records each agent with `perf record -g`
  into DIR.
"""

import argparse
import json
import os
import queue
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from syncthing_pair import BenchError, Process, free_port, new_secret, wait_until  # noqa: E402
from management_policy_bench import OFF, ManagementServer  # noqa: E402

UNITS = {'Kb': 1 << 10, 'Mb': 1 << 20, 'Gb': 1 << 30}
RATE = re.compile(r'(\d+(?:\.\d+)?) (Kb|Mb|Gb)/s')


class ActionServer(ManagementServer):
    """One agent's management connection: approves it, queues its messages."""

    def __init__(self, base):
        self.messages = queue.Queue()
        super().__init__(base)

    def on_message(self, message):
        if message.get('confirmId'):
            self.send({'m': 'confirm', 'id': message['confirmId']})
        self.messages.put(message)

    def action_replies(self, token, until):
        """Every "action" reply of the token until one for which until() holds."""
        replies = []
        while True:
            message = self.messages.get(timeout=600)
            if message.get('m') != 'action' or message.get('token') != token:
                continue
            replies.append(message)
            if until(message):
                return replies


class Agent:
    def __init__(self, vudi, base, extra='', off=OFF):
        self.base = base
        self.home, self.store = os.path.join(base, 'home'), os.path.join(base, 'store')
        for path in (self.home, self.store):
            os.makedirs(path, exist_ok=True)
        if os.environ.get('MANAGEMENT_ACTIONS_BENCH_DEBUG'):
            with open(os.path.join(self.store, 'debug.txt'), 'w') as f:
                f.write('FFFFFFFF\n0\n')
        self.server = ActionServer(base)
        self.vudi, self.extra, self.off = vudi, extra, off
        self.proc = None

    def start(self):
        config = os.path.join(self.base, 'sync.conf')
        with open(config, 'w') as f:
            f.write('{"agree_to_EULA": "yes", "listening_port": %d, %s%s, '
                    '"management_server": {"host": "127.0.0.1:%d"}}'
                    % (free_port(), self.off, self.extra, self.server.port))
        argv = [self.vudi, '--config', config, '--storage', self.store]
        profile = os.environ.get('MANAGEMENT_ACTIONS_BENCH_PERF')
        if profile:
            argv = ['perf', 'record', '-g', '-o', os.path.join(profile, os.path.basename(
                self.base) + '.perf')] + argv
        self.proc = Process('vudi', argv,
                            dict(os.environ, HOME=self.home), os.path.join(self.base, 'out.txt'))
        wait_until(self.server.registered.is_set, 'the agent to register', alive=self.proc.alive)
        # The approval reaches the agent and its pinned server is in force.
        wait_until(lambda: 'Auth req approved' in self.log(), 'the approval',
                   alive=self.proc.alive)

    def log(self):
        try:
            with open(os.path.join(self.store, 'sync.log'), errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def stop(self):
        if self.proc:
            self.proc.stop()


def make_authority(work):
    """A test authority and a certificate for 127.0.0.1 signed by it."""
    def run(*args):
        subprocess.run(args, check=True, capture_output=True)
    run('openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', work + '/ca.key',
        '-out', work + '/ca.pem', '-days', '2', '-subj', '/CN=bench-ca', '-addext',
        'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign')
    run('openssl', 'req', '-newkey', 'rsa:2048', '-nodes', '-keyout', work + '/server.key',
        '-out', work + '/server.csr', '-subj', '/CN=server')
    with open(work + '/server.ext', 'w') as f:
        f.write('subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n')
    run('openssl', 'x509', '-req', '-in', work + '/server.csr', '-CA', work + '/ca.pem', '-CAkey',
        work + '/ca.key', '-CAcreateserial', '-days', '2', '-out', work + '/server.pem',
        '-extfile', work + '/server.ext')


def requests_done(path):
    try:
        with open(path) as f:
            return any('last_query=1' in line for line in f)
    except OSError:
        return False


def bench_upload(vudi, base, mib):
    uploads = os.path.join(base, 'uploads')
    os.makedirs(uploads)
    make_authority(uploads)
    server = subprocess.Popen(['python3', os.path.join(ROOT, 'tests', 'program',
                                                       'services_server.py'),
                               uploads, uploads + '/server.pem', uploads + '/server.key',
                               'discard'])
    agent = Agent(vudi, os.path.join(base, 'agent'),
                  ', "net_http_ca_file": "%s/ca.pem"' % uploads)
    try:
        port = wait_until(lambda: open(uploads + '/port').read().strip()
                          if os.path.exists(uploads + '/port') else None, 'the upload server')
        now = int(time.time())
        archive = os.path.join(agent.store, 'sync.log.%d.zip' % (now - 900))
        with open(archive, 'wb') as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        subprocess.run(['sync'])
        agent.start()
        start = time.monotonic()
        agent.server.send({'m': 'action', 'action': 'upload_logs', 'token': 'bench',
                           'server': 'https://{MANAGEMENT_HOST}:%s/upload' % port,
                           'logs_interval_from': now - 3600, 'logs_interval_to': now + 3600})
        wait_until(lambda: requests_done(uploads + '/requests'), 'the upload to end',
                   alive=agent.proc.alive, limit=3600)
        program = time.monotonic() - start
        with open(uploads + '/requests') as f:
            sent = sum(int(line.split()[2]) for line in f if len(line.split()) > 2
                       and line.split()[2].isdigit())
        os.unlink(uploads + '/requests')
        start = time.monotonic()
        subprocess.run(['curl', '-sS', '-o', '/dev/null', '--cacert', uploads + '/ca.pem', '-T',
                        archive, 'https://127.0.0.1:%s/reference' % port], check=True)
        curl = time.monotonic() - start
        print('upload_logs of %d MiB: %.3f s (%d bytes in its requests)' % (mib, program, sent))
        print('curl -T of the same archive: %.3f s' % curl)
        print('ratio agent / curl: %.3f (aim <= 1.2)' % (program / curl))
    finally:
        agent.stop()
        server.terminate()
        server.wait()


def rate_of(text):
    match = RATE.search(text)
    return float(match.group(1)) * UNITS[match.group(2)] if match else None


def bench_speed(vudi, base, seconds):
    # Found on the namespace's local network, over the third-generation UDP
    # transport, the only one a speed test uses.
    own = '"use_upnp": false, "config_refresh_interval": 0'
    sender = Agent(vudi, os.path.join(base, 'send'), ', "net.enable_utp3": true', own)
    receiver = Agent(vudi, os.path.join(base, 'receive'), ', "net.enable_utp3": true', own)
    try:
        sender.start()
        receiver.start()
        secret = new_secret()
        common = {'m': 'action', 'action': 'testNetworkSpeed', 'secret': secret,
                  'duration': seconds, 'packetSize': 65536, 'bufferSize': 16 << 20}
        sender.server.send(dict(common, direction=2, token='up'))
        receiver.server.send(dict(common, direction=1, token='down'))
        replies = receiver.server.action_replies('down', lambda m: m.get('complete') == 1)
        rates = [r for r in (rate_of(m.get('info', '')) for m in replies) if r]
        sender.server.action_replies('up', lambda m: m.get('complete') == 1)
        if len(rates) < 2:
            raise BenchError('the speed test told no rates: %s' % replies)
        # The first second holds the connection's set-up.
        agent = statistics.median(rates[1:])
    finally:
        sender.stop()
        receiver.stop()
    figures = {}
    for kind, extra in (('tcp', []), ('udp', ['-u', '-b', '0', '-l', '1400'])):
        server = subprocess.Popen(['iperf3', '-s', '-1', '-p', '5201'], stdout=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            out = subprocess.run(['iperf3', '-c', '127.0.0.1', '-p', '5201', '-t', str(seconds),
                                  '-J'] + extra, check=True, capture_output=True,
                                 text=True).stdout
            end = json.loads(out)['end']
            figures[kind] = (end['sum_received'] if kind == 'tcp' else end['sum'])[
                'bits_per_second']
        finally:
            server.wait()
    print('testNetworkSpeed, median of %d seconds: %.1f Mbit/s' % (len(rates) - 1,
                                                                  agent / 1e6))
    print('iperf3, one TCP stream: %.1f Mbit/s' % (figures['tcp'] / 1e6))
    print('iperf3, UDP datagrams of 1400 bytes, unpaced: %.1f Mbit/s' % (figures['udp'] / 1e6))
    # The agent's rates are binary multiples of bits, taken here as bits.
    print('ratio agent / iperf3 TCP: %.3f (aim >= 0.5)' % (agent / figures['tcp']))
    print('ratio agent / iperf3 UDP: %.3f' % (agent / figures['udp']))


def in_own_network(argv):
    """The speed test in a network namespace with only loopback, where its
    peers find each other on the local network and nowhere else."""
    if os.environ.get('MANAGEMENT_ACTIONS_BENCH_NETNS'):
        subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
        # A local network of this namespace alone for the peers' search.
        for command in (['ip', 'link', 'add', 'bench0', 'type', 'veth', 'peer', 'name', 'bench1'],
                        ['ip', 'link', 'set', 'bench1', 'up'],
                        ['ip', 'addr', 'add', '10.77.0.1/24', 'dev', 'bench0'],
                        ['ip', 'link', 'set', 'bench0', 'up'],
                        ['ip', 'route', 'add', 'default', 'dev', 'bench0']):
            subprocess.run(command, check=True)
        # The link's IPv6 addresses settle a moment later; an agent started
        # before that sees a network change, reloads its network mid-test and
        # loses the test with its management connection.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and subprocess.run(
                ['ip', '-6', 'addr', 'show', 'tentative'], capture_output=True,
                text=True).stdout.strip():
            time.sleep(0.1)
        return True
    env = dict(os.environ, MANAGEMENT_ACTIONS_BENCH_NETNS='1')
    code = subprocess.run(['unshare', '-n', sys.executable, sys.argv[0]] + argv,
                          env=env).returncode
    if code != 0:
        sys.exit(code)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--vudi', default=os.path.join(ROOT, 'build', 'release', 'vudi'))
    parser.add_argument('--mib', type=int, default=500)
    parser.add_argument('--seconds', type=int, default=10)
    parser.add_argument('which', nargs='?', default='all', choices=('upload', 'speed', 'all'))
    args = parser.parse_args()
    args.vudi = os.path.abspath(args.vudi)
    base = tempfile.mkdtemp(prefix='management_actions_bench.')
    try:
        # The upload needs no namespace: the agent has no folder, so nothing
        # of it looks for peers, and the HTTP client keeps to the address
        # it is given.
        if args.which in ('upload', 'all') and not os.environ.get('MANAGEMENT_ACTIONS_BENCH_NETNS'):
            bench_upload(args.vudi, os.path.join(base, 'upload'), args.mib)
        if args.which in ('speed', 'all') and in_own_network(
                ['--vudi', args.vudi, '--seconds', str(args.seconds), 'speed']):
            bench_speed(args.vudi, os.path.join(base, 'speed'), args.seconds)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == '__main__':
    main()

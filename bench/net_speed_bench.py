#!/usr/bin/env python3
"""The network speed test as a user runs it, beside iperf3 on the same
loopback in the same run.

Two vudi programs on loopback (local discovery on, the third-generation UDP
transport on, nothing else configured) each start "test_net_speed" through
the command API for one new folder secret: the first uploads, the second
downloads, for --seconds. The figures are the per-second rates the
downloading side reports ("<n> Kb|Mb|Gb/s", binary multiples of bits). Then
iperf3 measures one TCP stream between a server and a client on loopback for
the same time, and then UDP in datagrams of the transport's size (1400
bytes, unpaced; what arrives). Printed: the medians over the seconds after
the first (the first holds the connection's set-up), the means, and
iperf3 / vudi for each (1 is as fast; the aim is 2 or below).

The speed test runs over the third-generation UDP transport only, which
sends each datagram with a system call of its own on its sending thread
after copying the bytes into its queue; a single TCP stream on loopback
moves 64 KiB segments without either, so the UDP figure is the one that
does the same work.

usage: bench/net_speed_bench.py [--vudi PATH] [--seconds N] [--rounds N]
                                [--profile DIR]
  The program defaults to build/release/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi). iperf3 is Debian's (/usr/bin/iperf3).
  --profile DIR records each vudi with `perf record -g` into DIR.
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
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from syncthing_pair import BenchError, Process, free_port, new_secret, wait_until  # noqa: E402

UNITS = {'Kb': 1 << 10, 'Mb': 1 << 20, 'Gb': 1 << 30}


def rate_bits(line):
    """Bits per second of a rate line, or None for any other line."""
    parts = line.split()
    if len(parts) != 2 or not parts[1].endswith('/s') or parts[1][:-2] not in UNITS:
        return None
    try:
        return float(parts[0]) * UNITS[parts[1][:-2]]
    except ValueError:
        return None


class Device:
    def __init__(self, vudi, base, name, profile_dir):
        self.vudi = vudi
        self.dir = os.path.join(base, name)
        self.name = name
        self.profile_dir = profile_dir
        for sub in ('', 'home', 'store'):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        with open(os.path.join(self.dir, 'sync.conf'), 'w') as f:
            f.write('{"agree_to_EULA": "yes", "use_upnp": false, "listening_port": %d, '
                    '"folder_defaults.use_tracker": false, "folder_defaults.use_relay": false, '
                    '"webui": {"listen": "127.0.0.1:0"}, "net.enable_api": true, '
                    '"net.enable_utp3": true}' % free_port())
        self.proc = None
        self.perf = None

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
        wait_until(self.answers, self.name + "'s command API", limit=120, step=0.1,
                   alive=self.proc.alive)

    def port(self):
        try:
            with open(os.path.join(self.dir, 'store', 'http.port')) as f:
                return f.read().strip()
        except OSError:
            return ''

    def command(self, query):
        url = 'http://127.0.0.1:%s/api?method=test_net_speed&pid_as_token=%d&%s' % (
            self.port(), self.proc.pid, query)
        with urllib.request.urlopen(url, timeout=30) as response:
            return json.load(response)

    def answers(self):
        if not self.port():
            return False
        try:
            return self.command('action=pull').get('error') == 0
        except OSError:
            return False

    def stop(self):
        if self.perf:
            self.perf.send_signal(2)
            self.perf.wait()
            self.perf = None
        if self.proc:
            self.proc.stop()


def measure_vudi(vudi, base, seconds, profile_dir):
    """The downloading side's per-second rates, bits per second."""
    up = Device(vudi, base, 'up', profile_dir)
    down = Device(vudi, base, 'down', profile_dir)
    try:
        up.start()
        down.start()
        secret = new_secret()
        start = 'action=start&secret=%s&duration=%d' % (secret, seconds)
        for device, direction in ((up, 'upload'), (down, 'download')):
            if device.command(start + '&direction=' + direction).get('error') != 0:
                raise BenchError(device.name + ' refused the test')
        lines = []

        def complete():
            reply = down.command('action=pull')
            lines.extend(line for line in reply.get('status', '').split('\n') if line)
            return reply.get('complete')

        wait_until(complete, 'the test to complete', limit=seconds + 60, step=0.5,
                   alive=down.proc.alive)
        if any(line == 'test failed' for line in lines):
            raise BenchError('the speed test failed: ' + ' | '.join(lines))
        return [bits for bits in map(rate_bits, lines) if bits is not None]
    finally:
        down.stop()
        up.stop()


def measure_iperf3(seconds):
    """iperf3's per-second rates of one TCP stream on loopback, bits per second."""
    iperf3 = shutil.which('iperf3') or '/usr/bin/iperf3'
    port = free_port()
    server = subprocess.Popen([iperf3, '-s', '-1', '-p', str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            client = subprocess.run([iperf3, '-c', '127.0.0.1', '-p', str(port), '-t',
                                     str(seconds), '-J'], capture_output=True, text=True)
            report = json.loads(client.stdout or '{}')
            if 'error' not in report:
                return [i['sum']['bits_per_second'] for i in report['intervals']]
            time.sleep(0.1)
        raise BenchError('iperf3: ' + report.get('error', 'no report'))
    finally:
        server.kill()
        server.wait()


def measure_iperf3_udp(seconds):
    """What iperf3 delivers over UDP on loopback, unpaced, in datagrams of the
    size the speed test's transport sends: bits per second received."""
    iperf3 = shutil.which('iperf3') or '/usr/bin/iperf3'
    port = free_port()
    server = subprocess.Popen([iperf3, '-s', '-1', '-p', str(port)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(50):
            client = subprocess.run([iperf3, '-c', '127.0.0.1', '-p', str(port), '-u', '-b', '0',
                                     '-l', '1400', '-t', str(seconds), '-J'],
                                    capture_output=True, text=True)
            report = json.loads(client.stdout or '{}')
            if 'error' not in report:
                total = report['end']['sum']
                return total['bits_per_second'] * (1 - total.get('lost_percent', 0) / 100)
            time.sleep(0.1)
        raise BenchError('iperf3 -u: ' + report.get('error', 'no report'))
    finally:
        server.kill()
        server.wait()


def summary(rates):
    steady = rates[1:] if len(rates) > 2 else rates
    return statistics.median(steady), statistics.mean(steady)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--vudi', default=os.path.join(ROOT, 'build', 'release', 'vudi'))
    parser.add_argument('--seconds', type=int, default=10)
    parser.add_argument('--rounds', type=int, default=1)
    parser.add_argument('--profile')
    args = parser.parse_args()
    if not os.access(args.vudi, os.X_OK):
        sys.exit('no program at %s (see the usage at the top of this file)' % args.vudi)
    base = tempfile.mkdtemp(prefix='vudi-netspeed-')
    try:
        for round_index in range(args.rounds):
            vudi = measure_vudi(args.vudi, os.path.join(base, str(round_index)), args.seconds,
                                args.profile)
            iperf = measure_iperf3(args.seconds)
            udp = measure_iperf3_udp(args.seconds)
            if not vudi:
                raise BenchError('the downloading side reported no rate')
            v_median, v_mean = summary(vudi)
            i_median, i_mean = summary(iperf)
            print('round %d, %d s each' % (round_index + 1, args.seconds))
            print('  vudi speed test  median %8.1f Mbit/s  mean %8.1f Mbit/s  (%d seconds)' %
                  (v_median / 1e6, v_mean / 1e6, len(vudi)))
            print('  iperf3 TCP       median %8.1f Mbit/s  mean %8.1f Mbit/s  (%d seconds)' %
                  (i_median / 1e6, i_mean / 1e6, len(iperf)))
            print('  iperf3 UDP 1400  delivered %5.1f Mbit/s (unpaced, what arrives)' %
                  (udp / 1e6))
            print('  iperf3 / vudi    %.2f (medians)' % (i_median / v_median))
            print('  iperf3 UDP / vudi %.2f' % (udp / v_median))
    except BenchError as error:
        sys.exit('failed: %s' % error)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == '__main__':
    main()

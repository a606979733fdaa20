#!/usr/bin/env python3
"""Applying a management policy of N "sync" entries to an empty agent,
beside adding the same N folders from the web UI's page in the same run.

A small management server (TLS, frames of a 4-byte big-endian length and one
JSON object, written here from the wire format) approves one vudi and sends
it a policy of N sync entries, each with its own secret and folder; the time
is that between the agent's log lines for the received policy and for its
report. The same policy is then sent again unchanged (a new id) and timed
the same way. A second vudi, with a storage folder of its own, gets the same
N folders one "addsyncfolder" page action at a time, over one session as a
browser holds it (the local API's folder route goes through the same
AddFolder); its time is the whole run of the requests. A third vudi gets them
from the local command API ("/api?method=add_folder", one request a folder,
the program's process id standing for the session token), timed the same way.
Figures: seconds, and the ratios policy / API (aim at most 1.2), policy / page
and again / first (aim at most 0.05).

usage: bench/management_policy_bench.py [--vudi PATH] [--folders N]
  The program defaults to build/release/vudi
  (cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
  ninja -C build/release vudi). Needs openssl.
"""

import argparse
import datetime
import http.cookiejar
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from syncthing_pair import BenchError, Process, free_port, new_secret, wait_until  # noqa: E402

OFF = ('"use_upnp": false, "folder_defaults.use_tracker": false, '
       '"folder_defaults.use_relay": false, "folder_defaults.lan_discovery_mode": 0, '
       '"config_refresh_interval": 0')
STAMP = re.compile(r'^\[(\d{8} \d\d:\d\d:\d\d\.\d{3})\] (.*)$')


class ManagementServer:
    """One agent's connection: approves it, sends what it is given."""

    def __init__(self, base):
        cert, key = os.path.join(base, 'server.crt'), os.path.join(base, 'server.key')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
                        'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2', '-subj',
                        '/CN=bench', '-keyout', key, '-out', cert], check=True,
                       capture_output=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.lock = threading.Lock()
        self.registered = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        # The agent may close a first connection and come again.
        while True:
            raw, _ = self.listener.accept()
            try:
                conn = self.context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                continue
            with self.lock:
                self.conn = conn
            self.read(conn)

    def read(self, conn):
        buffer = b''
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            buffer += data
            while len(buffer) >= 4:
                (length,) = struct.unpack('>I', buffer[:4])
                if len(buffer) < 4 + length:
                    break
                message = json.loads(buffer[4:4 + length])
                buffer = buffer[4 + length:]
                if 'client_token' in message and not self.registered.is_set():
                    self.send({'m': 'status', 'subsystem': 'auth', 'status': 'approved'})
                    self.registered.set()
                self.on_message(message)

    def on_message(self, message):
        """Every message of the agent, once its registration was taken."""

    def send(self, message):
        payload = json.dumps(message).encode()
        with self.lock:
            self.conn.sendall(struct.pack('>I', len(payload)) + payload)


def log_time(line):
    return datetime.datetime.strptime(line, '%Y%m%d %H:%M:%S.%f').timestamp()


def applied_seconds(log_path, policy_id):
    """Seconds between the received policy and its report; None until both."""
    start = end = None
    with open(log_path, errors='replace') as f:
        for line in f:
            match = STAMP.match(line.rstrip('\n'))
            if not match:
                continue
            text = match.group(2)
            if start is None and 'received "policy" message' in text and \
                    '"id":%d,' % policy_id in text:
                start = log_time(match.group(1))
            elif start is not None and 'policy[%d] applying - old id' % policy_id in text:
                end = log_time(match.group(1))
                break
    return end - start if start is not None and end is not None else None


def run_policy(vudi, base, folders):
    home, store = os.path.join(base, 'home'), os.path.join(base, 'store')
    for path in (home, store):
        os.makedirs(path, exist_ok=True)
    server = ManagementServer(base)
    config = os.path.join(base, 'sync.conf')
    with open(config, 'w') as f:
        f.write('{"agree_to_EULA": "yes", "listening_port": 0, %s, '
                '"management_server": {"host": "127.0.0.1:%d"}}' % (OFF, server.port))
    proc = Process('vudi', [vudi, '--config', config, '--storage', store],
                   dict(os.environ, HOME=home), os.path.join(base, 'out.txt'))
    log = os.path.join(store, 'sync.log')
    try:
        wait_until(server.registered.is_set, 'the agent to register', alive=proc.alive)
        time.sleep(2)
        items = [{'id': 'f%d' % i, 'name': 'f%d' % i, 'secret': secret, 'path': path,
                  'preferences': {'sync_level': 0}} for i, (secret, path) in enumerate(folders)]
        results = []
        for policy_id in (1, 2):
            server.send({'m': 'policy', 'id': policy_id, 'folders': {'items': items}})
            results.append(wait_until(lambda: applied_seconds(log, policy_id),
                                      'policy %d to be applied' % policy_id, alive=proc.alive))
        return results
    finally:
        proc.stop()


def start_unmanaged(vudi, base, web_config):
    """A program with its web server; the process and the server's port."""
    home, store = os.path.join(base, 'home'), os.path.join(base, 'store')
    for path in (home, store):
        os.makedirs(path, exist_ok=True)
    config = os.path.join(base, 'sync.conf')
    with open(config, 'w') as f:
        f.write('{"agree_to_EULA": "yes", "listening_port": 0, %s, %s}' % (OFF, web_config))
    proc = Process('vudi', [vudi, '--config', config, '--storage', store],
                   dict(os.environ, HOME=home), os.path.join(base, 'out.txt'))
    port_file = os.path.join(store, 'http.port')

    def port():
        try:
            with open(port_file) as f:
                return f.read().strip()
        except OSError:
            return None
    try:
        return proc, wait_until(port, 'the web server', alive=proc.alive)
    except BaseException:
        proc.stop()
        raise


def run_api(vudi, base, folders):
    proc, port = start_unmanaged(
        vudi, base, '"webui": {"listen": "127.0.0.1:0", "login": "admin", "password": "pw"}')
    try:
        web = 'http://127.0.0.1:%s' % port
        # The page's session: its cookie and token, as a browser holds them.
        passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        passwords.add_password(None, web, 'admin', 'pw')
        opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()),
            urllib.request.HTTPBasicAuthHandler(passwords))
        page = wait_until(lambda: opener.open(web + '/gui/token.html').read().decode(),
                          'the token page', alive=proc.alive)
        mark = "<div id='token' style='display:none;'>"
        token = page[page.index(mark) + len(mark):].split('<')[0]
        start = time.monotonic()
        for secret, path in folders:
            query = urllib.parse.urlencode({'token': token, 'action': 'addsyncfolder',
                                            'path': path, 'secret': secret, 'force': 'true'})
            answer = json.loads(opener.open(web + '/gui/?' + query, timeout=60).read())
            if answer.get('error'):
                raise BenchError('the folder was refused: %s' % answer)
        return time.monotonic() - start
    finally:
        proc.stop()


def run_commands(vudi, base, folders):
    """The local command API's add_folder, one request a folder."""
    proc, port = start_unmanaged(vudi, base,
                                 '"net.enable_api": true, "webui": {"listen": "127.0.0.1:0"}')
    try:
        api = 'http://127.0.0.1:%s/api?' % port
        start = time.monotonic()
        for secret, path in folders:
            query = urllib.parse.urlencode({'method': 'add_folder', 'dir': path, 'secret': secret,
                                            'force': 1, 'pid_as_token': proc.pid})
            answer = json.loads(urllib.request.urlopen(api + query, timeout=60).read())
            if answer.get('error'):
                raise BenchError('the folder was refused: %s' % answer)
        return time.monotonic() - start
    finally:
        proc.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--vudi', default=os.path.join(HERE, '..', 'build', 'release', 'vudi'))
    parser.add_argument('--folders', type=int, default=1000)
    args = parser.parse_args()
    base = tempfile.mkdtemp(prefix='management_policy_bench.')
    try:
        sets = []
        for kind in ('policy', 'api', 'commands'):
            os.makedirs(os.path.join(base, kind))
            sets.append([(new_secret(), os.path.join(base, kind, 'folders', 'f%d' % i))
                         for i in range(args.folders)])
        first, again = run_policy(args.vudi, os.path.join(base, 'policy'), sets[0])
        api = run_api(args.vudi, os.path.join(base, 'api'), sets[1])
        commands = run_commands(args.vudi, os.path.join(base, 'commands'), sets[2])
        print('folders: %d' % args.folders)
        print('policy, first application: %.3f s' % first)
        print('policy, applied again unchanged: %.3f s' % again)
        print('page action, one request per folder: %.3f s' % api)
        print('local API add_folder, one request per folder: %.3f s' % commands)
        print('ratio policy / local API: %.3f (aim <= 1.2)' % (first / commands))
        print('ratio policy / page: %.3f' % (first / api))
        print('ratio again / first: %.3f (aim <= 0.05)' % (again / first))
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == '__main__':
    main()

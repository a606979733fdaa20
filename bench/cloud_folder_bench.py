#!/usr/bin/env python3
"""Files reaching the cloud side of a folder, beside the store's own client
(boto3 for S3, Debian's azure-storage-blob for an Azure blob container)
uploading the same files to the same server in the same run.

  --store s3        one s3rver, the reference boto3 (the default)
  --store azurite   one azurite blob service (tests/cloud/azurite, from its
                    lockfile) with its documented development account, the
                    reference Debian's python3-azure-storage (its blob client
                    signs with the account's Shared Key), with the same
                    concurrency (10) and a block size equal to --part; the
                    folder is "cloud:/azure/devstoreaccount1/<container>/shared"
                    and the kinds are azure and vudi

One s3rver (tests/cloud/s3rver, from its lockfile) serves one bucket for the
whole run. Round after round, the two take turns, the one that goes first
alternating from one round to the next:

  boto3  Debian's boto3 (/usr/bin/python3's) in a process of its own uploads the files with its
         transfer manager at its defaults (10 threads), but for a part size
         equal to the one the program uses (see below): the big file with
         `upload_file`, the small files all submitted to one transfer manager
         (`create_transfer_manager`) and awaited. Timed from the first
         request to the last answer, inside that process.
  vudi   two programs on loopback meeting through known hosts: the first
         (the program) holds the folder on disk, the second (the program
         with the step that gives its core a bucket, vudi_cloud_driver) has
         the folder at "cloud:/s3/acct/<bucket>/shared". Once both have met,
         the files are moved into the first device's folder in one rename;
         timed from that rename until the S3 listing holds every object at
         its full size. Both wait one second for a changed path to be quiet
         and tell their peers of a change every second (FileDelayConfig and
         state_notify_interval at 1, as syncthing_pair.py's "@1s" runs).

  big    one file of 1 GiB (an S3 multipart upload on both sides)
  small  1,000 files of 64 KiB in one folder (one PUT each on both sides)

The program picks the part size of a multipart upload itself: the smallest
whole number of the file's pieces that makes at least 5 MiB (the store's
least part size), one part per aggregated write; for the 1 GiB file that is
5 MiB. The cloud side's log line "init multipart upload ... part_size = N"
gives it, printed with the figures; boto3 is given --part (default 5 MiB),
so that both send the same parts.

After each timed run the objects are checked (the big one read back and
hashed, the small ones by their ETags, which for a single PUT are the MD5 of
the bytes) and removed, so the server's disk holds one copy at a time.

Printed for every round and kind: seconds, MiB/s, peak RSS (VmHWM of the
cloud-side program; of boto3's process, for reference; of the first device),
CPU seconds of the programs and of s3rver (the work the store did for
each); for the big file on the program's side, from the cloud side's log,
where the time went: until its multipart upload began (the first device
noticing and hashing the file, then telling the second), sending the parts,
and completing the upload and copying the object into place; per round the
ratio vudi MiB/s over boto3 MiB/s; then the medians over the rounds and the
median of the rounds' ratios (the aim: at least 0.8, and the cloud side's
peak RSS under 100 MiB for the big file).

usage: bench/cloud_folder_bench.py [--vudi PATH] [--driver PATH] [--rounds N]
                                   [--store s3|azurite]
                                   [--only big,small] [--kinds vudi,boto3]
                                   [--big-mib N] [--small COUNTxKIB]
                                   [--part BYTES] [--work DIR] [--keep]
                                   [--logs DIR] [--profile DIR]
                                   [--cloud-setting NAME=VALUE ...]
  The programs default to build/release/vudi and
  build/release/bench/vudi_cloud_driver, else those of build/bench (cmake -S .
  -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_BENCH=ON &&
  ninja -C build/release vudi vudi_cloud_driver). Needs node with s3rver
  installed (npm ci in tests/cloud/s3rver, or tests/cloud/azurite) and
  python3-boto3 (or python3-azure-storage). The work folder (default: a new one
  under /tmp) needs about 4 GiB free and is deleted at the end unless --keep.
  --big-mib and --small change the two workloads' sizes (defaults 1024 and
  1000x64); "--big-mib 512 --small 100x1024" is one file of 512 MiB and 100
  files of 1 MiB.
  --profile DIR records the cloud-side program with `perf record -g` from
  just before the files are moved in.
  --cloud-setting puts a setting into the cloud side's configuration file,
  e.g. disk_worker_pool_size=4 or diskio_cache_limit=64, for a figure beside
  the defaults' one.
"""

import argparse
import datetime
import hashlib
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from syncthing_pair import (BenchError, Process, VudiDevice, free_port,  # noqa: E402
                            new_secret, usage, wait_until)

BUCKET = 'vudi-bench'
PREFIX = 'shared/'  # the folder's place in the bucket
BIG_SIZE = 1 << 30
SMALL_COUNT, SMALL_SIZE = 1000, 64 << 10
DEFAULT_PART = 5 << 20
KEY_PAIR = ('S3RVER', 'S3RVER')  # s3rver's documented key pair
# azurite's documented development account and key.
AZ_ACCOUNT = 'devstoreaccount1'
AZ_KEY = ('Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/'
          'K1SZFPTOtr/KBHBeksoGMGw==')
REFERENCE_THREADS = 10
LIMIT = 900.0
# Debian's interpreter, whose boto3 is Debian's python3-boto3, wherever the
# harness itself runs.
REFERENCE_PYTHON = '/usr/bin/python3' if os.access('/usr/bin/python3', os.X_OK) else sys.executable


# ---- the reference side, run in a process of its own ----

def boto3_client(endpoint, threads=10):
    import boto3
    from botocore.config import Config
    return boto3.client(
        's3', endpoint_url='http://' + endpoint, aws_access_key_id=KEY_PAIR[0],
        aws_secret_access_key=KEY_PAIR[1], region_name='us-east-1',
        config=Config(s3={'addressing_style': 'path'}, max_pool_connections=threads))


def boto3_upload(endpoint, prefix, part, source, kind):
    """Uploads the workload's files under `prefix`; prints the seconds and
    this process's peak RSS in KiB."""
    from boto3.s3.transfer import TransferConfig, create_transfer_manager
    config = TransferConfig(multipart_threshold=part, multipart_chunksize=part)
    client = boto3_client(endpoint, config.max_request_concurrency)
    if kind == 'big':
        start = time.monotonic()
        client.upload_file(os.path.join(source, 'big.bin'), BUCKET, prefix + 'big.bin',
                           Config=config)
        seconds = time.monotonic() - start
    else:
        folder = os.path.join(source, 'small')
        names = sorted(os.listdir(folder))
        start = time.monotonic()
        with create_transfer_manager(client, config) as manager:
            futures = [manager.upload(os.path.join(folder, name), BUCKET,
                                      prefix + 'small/' + name) for name in names]
            for future in futures:
                future.result()
        seconds = time.monotonic() - start
    print('seconds %f' % seconds)
    print('peak_kib %d' % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


def azure_container(endpoint, part=DEFAULT_PART):
    from azure.storage.blob import BlobServiceClient
    service = BlobServiceClient(
        account_url='http://%s/%s' % (endpoint, AZ_ACCOUNT),
        credential={'account_name': AZ_ACCOUNT, 'account_key': AZ_KEY},
        max_block_size=part, max_single_put_size=part)
    return service.get_container_client(BUCKET)


def azure_upload(endpoint, prefix, part, source, kind):
    """As boto3_upload, with the Azure blob client: the big file in blocks
    of `part` on REFERENCE_THREADS connections, the small files each one
    Put Blob, REFERENCE_THREADS at a time."""
    from concurrent.futures import ThreadPoolExecutor
    container = azure_container(endpoint, part)
    if kind == 'big':
        start = time.monotonic()
        with open(os.path.join(source, 'big.bin'), 'rb') as f:
            container.upload_blob(prefix + 'big.bin', f, overwrite=True,
                                  max_concurrency=REFERENCE_THREADS)
        seconds = time.monotonic() - start
    else:
        folder = os.path.join(source, 'small')
        names = sorted(os.listdir(folder))

        def put(name):
            with open(os.path.join(folder, name), 'rb') as f:
                container.upload_blob(prefix + 'small/' + name, f.read(), overwrite=True)
        start = time.monotonic()
        with ThreadPoolExecutor(REFERENCE_THREADS) as pool:
            list(pool.map(put, names))
        seconds = time.monotonic() - start
    print('seconds %f' % seconds)
    print('peak_kib %d' % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


def reference_version(store_kind):
    module = 'boto3' if store_kind == 's3' else 'azure.storage.blob'
    done = subprocess.run([REFERENCE_PYTHON, '-c', 'import %s as m; print(m.__version__)' % module],
                          capture_output=True, text=True)
    return done.stdout.strip() or 'missing'


# ---- the store ----

class S3rver:
    name = 's3rver'

    def __init__(self, work):
        script = os.path.join(ROOT, 'tests', 'cloud', 's3rver', 'node_modules', 's3rver', 'bin',
                              's3rver.js')
        node = shutil.which('node') or shutil.which('nodejs')
        if not node:
            raise BenchError('node is not installed')
        if not os.path.exists(script):
            raise BenchError('s3rver is not installed: npm ci in tests/cloud/s3rver')
        self.port = free_port()
        self.endpoint = '127.0.0.1:%d' % self.port
        data = os.path.join(work, 's3rver')
        os.makedirs(data, exist_ok=True)
        # Its continuation tokens use a cipher that OpenSSL 3 keeps in its
        # legacy provider.
        env = dict(os.environ, NODE_OPTIONS='--openssl-legacy-provider')
        self.out_path = os.path.join(work, 's3rver.out')
        self.last_words = ''
        self.proc = Process('s3rver', [node, script, '--silent', '-d', data, '-a', '127.0.0.1',
                                       '-p', str(self.port), '--configure-bucket', BUCKET],
                            env, self.out_path)

        def up():
            with socket.socket() as s:
                return s.connect_ex(('127.0.0.1', self.port)) == 0
        wait_until(up, 's3rver to listen', limit=60, alive=self.proc.alive)
        self.client = boto3_client(self.endpoint)

    def alive(self):
        if self.proc.alive():
            return True
        try:
            with open(self.out_path, errors='replace') as f:
                self.last_words = f.read()[-2000:]
        except OSError:
            pass
        return False

    def cpu(self):
        """CPU seconds the server has spent so far."""
        return usage(self.proc.pid)[2]

    def objects(self, prefix):
        """{key: (size, etag)} of every object under `prefix`."""
        found = {}
        for page in self.client.get_paginator('list_objects_v2').paginate(Bucket=BUCKET,
                                                                          Prefix=prefix):
            for item in page.get('Contents', []):
                found[item['Key']] = (item['Size'], item['ETag'].strip('"'))
        return found

    def remove(self, prefix):
        keys = list(self.objects(prefix))
        for i in range(0, len(keys), 1000):
            self.client.delete_objects(
                Bucket=BUCKET, Delete={'Objects': [{'Key': k} for k in keys[i:i + 1000]]})

    def sha1(self, key):
        digest = hashlib.sha1()
        body = self.client.get_object(Bucket=BUCKET, Key=key)['Body']
        for chunk in iter(lambda: body.read(1 << 20), b''):
            digest.update(chunk)
        return digest.digest()

    def stop(self):
        self.proc.stop()


class Azurite:
    """azurite's blob service with one container, read through Debian's
    blob client."""
    name = 'azurite'

    def __init__(self, work):
        script = os.path.join(ROOT, 'tests', 'cloud', 'azurite', 'node_modules', 'azurite',
                              'dist', 'src', 'blob', 'main.js')
        node = shutil.which('node') or shutil.which('nodejs')
        if not node:
            raise BenchError('node is not installed')
        if not os.path.exists(script):
            raise BenchError('azurite is not installed: npm ci in tests/cloud/azurite')
        self.port = free_port()
        self.endpoint = '127.0.0.1:%d' % self.port
        data = os.path.join(work, 'azurite')
        os.makedirs(data, exist_ok=True)
        self.out_path = os.path.join(work, 'azurite.out')
        self.last_words = ''
        self.proc = Process('azurite', [node, script, '--silent', '--blobHost', '127.0.0.1',
                                        '--blobPort', str(self.port), '--location', data],
                            dict(os.environ), self.out_path)

        def up():
            with socket.socket() as s:
                return s.connect_ex(('127.0.0.1', self.port)) == 0
        wait_until(up, 'azurite to listen', limit=60, alive=self.proc.alive)
        self.container = azure_container(self.endpoint)
        self.container.create_container()

    alive = S3rver.alive
    cpu = S3rver.cpu
    stop = S3rver.stop

    def objects(self, prefix):
        """{name: (size, MD5 hex or None)} of every blob under `prefix`."""
        found = {}
        for blob in self.container.list_blobs(name_starts_with=prefix):
            md5 = blob.content_settings.content_md5
            found[blob.name] = (blob.size, bytes(md5).hex() if md5 else None)
        return found

    def remove(self, prefix):
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(REFERENCE_THREADS) as pool:
            list(pool.map(self.container.delete_blob, list(self.objects(prefix))))

    def digest(self, key, kind):
        digest = hashlib.new(kind)
        for chunk in self.container.download_blob(key).chunks():
            digest.update(chunk)
        return digest.digest()

    def sha1(self, key):
        return self.digest(key, 'sha1')


# ---- the data ----

def make_big(path):
    digest = hashlib.sha1()
    with open(path, 'wb') as f:
        for _ in range(BIG_SIZE >> 20):
            chunk = os.urandom(1 << 20)
            digest.update(chunk)
            f.write(chunk)
    return {'big.bin': (BIG_SIZE, digest.digest())}


def make_small(folder):
    expected = {}
    os.makedirs(folder)
    for i in range(SMALL_COUNT):
        data = os.urandom(SMALL_SIZE)
        name = 'f%04d' % i
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
        expected['small/' + name] = (SMALL_SIZE, hashlib.md5(data).hexdigest())
    return expected


def check_objects(store, prefix, expected):
    """The objects under `prefix` hold the expected bytes: a raised
    BenchError says which does not."""
    found = store.objects(prefix)
    for rel, (size, digest) in expected.items():
        got = found.get(prefix + rel)
        if got is None or got[0] != size:
            raise BenchError('%s is missing or short in the bucket' % rel)
        if rel == 'big.bin':
            if store.sha1(prefix + rel) != digest:
                raise BenchError('%s does not hold the bytes sent' % rel)
        elif got[1] is None:
            # A blob put in blocks carries no MD5 of its own: read it back.
            if store.digest(prefix + rel, 'md5').hex() != digest:
                raise BenchError('%s does not hold the bytes sent' % rel)
        elif got[1] != digest:
            raise BenchError('%s has ETag %s, not the MD5 of the bytes sent' % (rel, got[1]))


# ---- the program's side ----

def bencoded(text):
    return '%d:%s' % (len(text), text)


class CloudDevice(VudiDevice):
    """The program with its folder in the bucket, through the cloud driver."""

    def __init__(self, driver, base, profile_dir, store, settings):
        super().__init__(driver, base, 'cloud', profile_dir, delay=1)
        self.store = store
        self.extra = settings

    def configure(self, secrets, peer):
        self.secret = secrets[0]
        self.peer = peer
        with open(os.path.join(self.dir, 'sync.conf'), 'w') as f:
            f.write('{"agree_to_EULA": "yes", "device_name": "cloud", "listening_port": %d, '
                    '"use_upnp": false, "folder_defaults.use_tracker": false, "folder_defaults.use_relay": false, "folder_defaults.lan_discovery_mode": 0, %s"state_notify_interval": 1}' % (
                        self.port, ''.join('"%s": %s, ' % item for item in self.extra)))
        if isinstance(self.store, Azurite):
            kind, fields = 'az_creds', (
                ('account', AZ_ACCOUNT), ('container', BUCKET), ('endpoint', self.store.endpoint),
                ('key', AZ_KEY), ('proto', 'http'))
            self.location = 'cloud:/azure/%s/%s/%s' % (AZ_ACCOUNT, BUCKET, PREFIX.rstrip('/'))
        else:
            kind, fields = 's3_creds', (
                ('access_id', KEY_PAIR[0]), ('access_secret', KEY_PAIR[1]),
                ('endpoint', self.store.endpoint), ('proto', 'http'), ('region', 'us-east-1'))
            self.location = 'cloud:/s3/acct/%s/%s' % (BUCKET, PREFIX.rstrip('/'))
        entry = ''.join(bencoded(k) + bencoded(v) for k, v in fields)
        self.credentials = os.path.join(self.dir, 'cloud-credentials')
        with open(self.credentials, 'w') as f:
            f.write('d%sd%sd%seee' % (bencoded(kind), bencoded(BUCKET), entry))

    def start(self):
        env = dict(os.environ, HOME=os.path.join(self.dir, 'home'))
        env.pop('XDG_DATA_HOME', None)
        argv = [self.vudi, '--cloud-credentials', self.credentials, '--cloud-folder',
                self.location, '--cloud-secret',
                self.secret, '--cloud-known-host', '127.0.0.1:%d' % self.peer.port,
                '--config', os.path.join(self.dir, 'sync.conf'), '--storage',
                os.path.join(self.dir, 'store')]
        self.proc = Process(self.name, argv, env, os.path.join(self.dir, 'out.txt'))

    def record_profile(self, label):
        """Starts `perf record` on the running program: once it runs, so
        that every thread it started is followed (perf follows the threads
        a process has when it attaches)."""
        if not self.profile_dir:
            return
        os.makedirs(self.profile_dir, exist_ok=True)
        data = os.path.join(self.profile_dir, 'cloud.%s.%d.perf.data' % (label, self.proc.pid))
        self.perf = subprocess.Popen(
            ['perf', 'record', '-g', '-F', '499', '-o', data, '-p', str(self.proc.pid)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)

    def output(self):
        try:
            with open(os.path.join(self.dir, 'out.txt'), errors='replace') as f:
                return f.read()
        except OSError:
            return ''

    def times_of(self, *texts):
        """The wall-clock time of the first log line holding each text
        (None where none does)."""
        found = [None] * len(texts)
        for line in self.log().splitlines():
            for i, text in enumerate(texts):
                if found[i] is None and text in line and line.startswith('['):
                    try:
                        found[i] = datetime.datetime.strptime(
                            line[1:line.index(']')], '%Y%m%d %H:%M:%S.%f').timestamp()
                    except ValueError:
                        pass
        return found

    def part_size(self):
        """The part size of the cloud side's first multipart upload, or None."""
        for line in self.log().splitlines():
            at = line.find('init multipart upload:')
            if at >= 0 and 'part_size = ' in line:
                try:
                    return int(line.split('part_size = ')[1].split(',')[0])
                except ValueError:
                    return None
        return None


def run_vudi(args, store, work, kind, expected, round_number):
    base = os.path.join(work, 'vudi.%s.%d' % (kind, round_number))
    first = VudiDevice(args.vudi, base, 'a', None, delay=1)
    cloud = CloudDevice(args.driver, base, args.profile, store, args.cloud_setting)
    secret = new_secret()
    first.configure([secret], cloud)
    cloud.configure([secret], first)
    try:
        first.start()
        cloud.start()
        alive = lambda: first.proc.alive() and cloud.proc.alive() and store.alive()  # noqa: E731
        text = lambda: cloud.output() + cloud.log()  # noqa: E731
        wait_until(lambda: 'cloud: folder added' in text() or 'cloud: folder kept' in text(),
                   'the cloud folder to be added', alive=alive)
        wait_until(lambda: first.connected_folders() >= 1 and cloud.connected_folders() >= 1,
                   'the pair to meet', alive=alive)
        stage = os.path.join(base, 'stage')
        os.makedirs(stage)
        source = os.path.join(work, 'src')
        name = 'big.bin' if kind == 'big' else 'small'
        if kind == 'big':
            os.link(os.path.join(source, name), os.path.join(stage, name))
        else:
            shutil.copytree(os.path.join(source, name), os.path.join(stage, name),
                            copy_function=os.link)
        cloud.record_profile(kind)
        before = (first.proc.usage(), cloud.proc.usage(), store.cpu())
        start = time.monotonic()
        wall_start = time.time()
        os.rename(os.path.join(stage, name), os.path.join(first.folder(), name))

        def arrived():
            if not store.alive():
                raise BenchError(store.name + ' ended: ' + store.last_words)
            found = store.objects(PREFIX)
            return all(found.get(PREFIX + rel, (None,))[0] == size
                       for rel, (size, _) in expected.items())
        wait_until(arrived, 'the objects in the bucket', limit=LIMIT,
                   step=0.2 if kind == 'big' else 0.5, alive=alive)
        seconds = time.monotonic() - start
        after = (first.proc.usage(), cloud.proc.usage())
        result = {
            'seconds': seconds,
            'peak_kib': after[1][0],
            'first_peak_kib': after[0][0],
            'cpu': after[1][2] - before[1][2],
            'first_cpu': after[0][2] - before[0][2],
            'part': cloud.part_size(),
            'store_cpu': store.cpu() - before[2],
        }
        if kind == 'big':
            began, sent = cloud.times_of('init multipart upload:', 'have all parts')
            if began and sent:
                result['phases'] = (began - wall_start, sent - began,
                                    wall_start + seconds - sent)
    finally:
        first.stop()
        cloud.stop()
        if args.logs:
            into = os.path.join(args.logs, os.path.basename(base))
            os.makedirs(into, exist_ok=True)
            for device in (first, cloud):
                log = os.path.join(device.dir, 'store', 'sync.log')
                if os.path.exists(log):
                    shutil.copy(log, os.path.join(into, device.name + '.sync.log'))
    check_objects(store, PREFIX, expected)
    if 'assert failed' in cloud.log() + first.log():
        raise BenchError('a program logged "assert failed"')
    if not args.keep:
        shutil.rmtree(base, ignore_errors=True)
    return result


def run_boto3(args, store, work, kind, expected, round_number):
    prefix = 'reference/%s.%d/' % (kind, round_number)
    store_cpu = store.cpu()
    upload = '--boto3-upload' if args.store == 's3' else '--azure-upload'
    done = subprocess.run([REFERENCE_PYTHON, os.path.abspath(__file__), upload,
                           store.endpoint, prefix, str(args.part), os.path.join(work, 'src'),
                           kind], capture_output=True, text=True, timeout=LIMIT)
    if done.returncode != 0:
        raise BenchError(kind + ' failed: ' + done.stderr.strip()[-2000:])
    store_cpu = store.cpu() - store_cpu
    values = dict(line.split() for line in done.stdout.splitlines() if line.strip())
    check_objects(store, prefix, expected)
    store.remove(prefix)
    return {'seconds': float(values['seconds']), 'peak_kib': int(values['peak_kib']),
            'store_cpu': store_cpu}


# ---- rounds and figures ----

def workload_bytes(kind):
    return BIG_SIZE if kind == 'big' else SMALL_COUNT * SMALL_SIZE


def mib_s(kind, seconds):
    return workload_bytes(kind) / (1 << 20) / seconds


def report_one(round_number, kind, work, result):
    head = 'round %d %-5s %-5s' % (round_number, kind, work)
    if 'error' in result:
        print('%s FAILED: %s' % (head, result['error']), flush=True)
        return
    line = '%s %8.2f s %8.1f MiB/s   peak RSS %7d KiB   store CPU %6.2f s' % (
        head, result['seconds'], mib_s(work, result['seconds']), result['peak_kib'],
        result['store_cpu'])
    if 'cpu' in result:
        line += '   CPU %6.2f s   first device: peak RSS %7d KiB, CPU %6.2f s   part %s' % (
            result['cpu'], result['first_peak_kib'], result['first_cpu'], result['part'])
    if 'phases' in result:
        line += ('\n        until the upload began %.1f s, parts %.1f s, completion and copy '
                 'into place %.1f s' % result['phases'])
    print(line, flush=True)


def first_built(name):
    """`name` in build/release, else in build/bench (where the README's
    benchmark build puts it)."""
    for build in ('release', 'bench'):
        path = os.path.join(ROOT, 'build', build, name)
        if os.access(path, os.X_OK):
            return path
    return os.path.join(ROOT, 'build', 'release', name)


def main():
    global BIG_SIZE, SMALL_COUNT, SMALL_SIZE
    if len(sys.argv) > 1 and sys.argv[1] in ('--boto3-upload', '--azure-upload'):
        endpoint, prefix, part, source, kind = sys.argv[2:7]
        upload = boto3_upload if sys.argv[1] == '--boto3-upload' else azure_upload
        upload(endpoint, prefix, int(part), source, kind)
        return
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--vudi', default=first_built('vudi'))
    parser.add_argument('--driver', default=first_built(os.path.join('bench',
                                                                     'vudi_cloud_driver')))
    parser.add_argument('--rounds', type=int, default=2)
    parser.add_argument('--only', default='big,small')
    parser.add_argument('--store', default='s3', choices=('s3', 'azurite'))
    parser.add_argument('--kinds', default=None,
                        help='boto3,vudi for s3 (the default), azure,vudi for azurite')
    parser.add_argument('--part', type=int, default=DEFAULT_PART)
    parser.add_argument('--big-mib', type=int, default=BIG_SIZE >> 20)
    parser.add_argument('--small', default='%dx%d' % (SMALL_COUNT, SMALL_SIZE >> 10),
                        metavar='COUNTxKIB')
    parser.add_argument('--work', default=None)
    parser.add_argument('--keep', action='store_true')
    parser.add_argument('--logs', default=None)
    parser.add_argument('--profile', default=None)
    parser.add_argument('--cloud-setting', action='append', default=[], metavar='NAME=VALUE',
                        help='a setting of the cloud side\'s configuration file (JSON value)')
    args = parser.parse_args()
    args.cloud_setting = [tuple(item.split('=', 1)) for item in args.cloud_setting]
    try:
        count, kib = (int(part) for part in args.small.lower().split('x'))
    except ValueError:
        sys.exit('--small is COUNTxKIB, e.g. 100x1024')
    if args.big_mib < 1 or count < 1 or kib < 1:
        sys.exit('the workloads\' sizes are at least 1')
    BIG_SIZE, SMALL_COUNT, SMALL_SIZE = args.big_mib << 20, count, kib << 10
    for program in (args.vudi, args.driver):
        if not os.access(program, os.X_OK):
            sys.exit('no program at %s' % program)
    for path in ('logs', 'profile'):
        if getattr(args, path):
            setattr(args, path, os.path.abspath(getattr(args, path)))
    works = args.only.split(',')
    reference = 'boto3' if args.store == 's3' else 'azure'
    kinds = (args.kinds or reference + ',vudi').split(',')
    if not set(works) <= {'big', 'small'} or not set(kinds) <= {reference, 'vudi'}:
        sys.exit('workloads are big and small, kinds %s and vudi' % reference)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix='cloud_bench.')
    os.makedirs(work, exist_ok=True)
    store = None
    try:
        source = os.path.join(work, 'src')
        os.makedirs(source, exist_ok=True)
        expected = {}
        if 'big' in works:
            expected['big'] = make_big(os.path.join(source, 'big.bin'))
        if 'small' in works:
            expected['small'] = make_small(os.path.join(source, 'small'))
        store = S3rver(work) if args.store == 's3' else Azurite(work)
        print('%s %s (%s) against %s, part size %d bytes, big %d MiB, small %d x %d KiB, %s' % (
            reference, reference_version(args.store), REFERENCE_PYTHON, store.name, args.part,
            BIG_SIZE >> 20, SMALL_COUNT,
            SMALL_SIZE >> 10,
            ', '.join('%s=%s' % item for item in args.cloud_setting) or 'the program\'s defaults'),
            flush=True)
        results = {w: {k: [] for k in kinds} for w in works}
        for round_index in range(args.rounds):
            order = kinds if round_index % 2 == 0 else list(reversed(kinds))
            for w in works:
                for kind in order:
                    run = run_vudi if kind == 'vudi' else run_boto3
                    try:
                        result = run(args, store, work, w, expected[w], round_index + 1)
                    except BenchError as error:
                        result = {'error': str(error)}
                    if not store.alive():
                        raise BenchError(store.name + ' ended: ' + store.last_words)
                    store.remove(PREFIX)
                    results[w][kind].append(result)
                    report_one(round_index + 1, kind, w, result)
                mine, other = results[w].get('vudi', []), results[w].get(reference, [])
                if len(mine) == len(other) == round_index + 1 and \
                        'error' not in mine[-1] and 'error' not in other[-1]:
                    print('round %d ratio %-5s vudi / %s throughput %.2f' % (
                        round_index + 1, w, reference,
                        other[-1]['seconds'] / mine[-1]['seconds']), flush=True)
        summary(results, kinds, reference)
    except BenchError as error:
        sys.exit('failed: %s' % error)
    finally:
        if store:
            store.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def summary(results, kinds, reference):
    print('\n== medians over the rounds (ratio: vudi MiB/s over %s MiB/s; aim at least 0.8, '
          'cloud side peak RSS under 100 MiB for big)' % reference)
    for w, by_kind in results.items():
        for kind in kinds:
            good = [r for r in by_kind[kind] if 'error' not in r]
            if not good:
                print('%-5s %-5s every round failed' % (w, kind))
                continue
            seconds = statistics.median(r['seconds'] for r in good)
            print('%-5s %-5s %8.2f s %8.1f MiB/s   peak RSS %7d KiB   (%d rounds)' % (
                w, kind, seconds, mib_s(w, seconds),
                statistics.median(r['peak_kib'] for r in good), len(good)))
        pairs = [(m, o) for m, o in zip(by_kind.get('vudi', []), by_kind.get(reference, []))
                 if 'error' not in m and 'error' not in o]
        if pairs:
            print('%-5s ratio %.2f (median of %d rounds\' ratios)' % (
                w, statistics.median(o['seconds'] / m['seconds'] for m, o in pairs), len(pairs)))


if __name__ == '__main__':
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()

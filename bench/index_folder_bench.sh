#!/bin/bash
# Time from start until the real program has indexed a folder, hashing every
# file, and saved the index: 10,000 files of 10 KiB and 100,000 files of
# 1 KiB. Beside it, in the same run and in alternating order, OpenSSL's SHA-1
# over the same files (find | xargs -P8 -n256 openssl dgst -sha1) and, when
# the syncthing package is installed, Syncthing's first scan of the same
# folder. Then a restart of the indexed 100,000-file folder, timed to "init
# complete", with its peak RSS beside the first indexing's and the memory
# each loaded entry costs. Prints every round, the medians and the ratios.
#
# usage: bench/index_folder_bench.sh [path to vudi] [work folder]
#   The program defaults to build/bench/vudi (a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   -DVUDI_BENCH=ON -DVUDI_TESTS=OFF && cmake --build build/bench --target vudi).
#   ROUNDS (default 3) rounds per folder; medians are reported.
#   LAZY=1 has the program hash a file's contents only when they are first
#   needed, as a user's folder does by default; by default (LAZY=0) every
#   file is hashed as it is indexed (the setting lazy_indexing off).
#   ONLY=small or ONLY=many runs one folder (the restart needs "many").
#
# Every program is watched by one long-lived poller each 50 ms, and peak RSS
# is summed over the program's whole process tree (Syncthing runs as two
# processes); OpenSSL's is one process's peak times the processes run at
# once.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
vudi=${1:-$here/build/bench/vudi}
work=${2:-$(mktemp -d /tmp/index_bench.XXXXXX)}
lazy=${LAZY:-0}
rounds=${ROUNDS:-3}
only=${ONLY:-}
parallel=8
[ -x "$vudi" ] || { echo "no program at $vudi" >&2; exit 1; }
command -v sqlite3 > /dev/null || { echo "sqlite3 is needed" >&2; exit 1; }
mkdir -p "$work"
running=""
cleanup() {
    for pid in $running; do kill "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The poller: waits for a line in a log file or for Syncthing's folder to be
# scanned, then prints "unix_time peak_kib rss_kib" summed over the process
# tree of the pid. Exits 1 when the process ends first.
watcher=$work/watch.py
cat > "$watcher" << 'EOF'
import json, os, re, sys, time, urllib.request

def tree(root):
    children = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(')') + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    found = [root]
    i = 0
    while i < len(found):
        found += children.get(found[i], [])
        i += 1
    return found

def memory(root):
    peak = rss = 0
    for pid in tree(root):
        try:
            with open('/proc/%d/status' % pid) as f:
                for line in f:
                    if line.startswith('VmHWM:'):
                        peak += int(line.split()[1])
                    elif line.startswith('VmRSS:'):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return peak, rss

def alive(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().split(') ')[1][0] != 'Z'
    except OSError:
        return False

mode, pid = sys.argv[1], int(sys.argv[2])
if mode == 'log':
    # Only lines written after the offset count: a restart's log holds the
    # lines of the runs before it.
    path, pattern, offset = sys.argv[3], re.compile(sys.argv[4]), int(sys.argv[5])
    rest = ''
    def done():
        global offset, rest
        try:
            with open(path, errors='replace') as f:
                f.seek(offset)
                text = f.read()
                offset = f.tell()
        except OSError:
            return False
        lines = (rest + text).split('\n')
        rest = lines.pop()
        return any(pattern.search(line) for line in lines)
else:
    port, key, files = sys.argv[3], sys.argv[4], int(sys.argv[5])
    url = 'http://127.0.0.1:%s/rest/db/status?folder=bench' % port
    def done():
        try:
            request = urllib.request.Request(url, headers={'X-API-Key': key})
            with urllib.request.urlopen(request, timeout=5) as response:
                status = json.load(response)
        except Exception:
            return False
        return status.get('localFiles', 0) >= files and status.get('state') == 'idle'
while not done():
    if not alive(pid):
        sys.exit(1)
    time.sleep(0.05)
end = time.time()
peak, rss = memory(pid)
print('%.3f %d %d' % (end, peak, rss))
EOF

# count files of size bytes in 100 subfolders.
make_folder() {  # folder count size
    python3 - "$@" << 'EOF'
import os, sys
folder, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(100):
    os.makedirs('%s/d%d' % (folder, d), exist_ok=True)
for i in range(count):
    with open('%s/d%d/f%d' % (folder, i % 100, i), 'wb') as f:
        f.write(os.urandom(size))
EOF
}

# A secret for a folder: "A" and 32 Base32 characters.
secret() { echo "A$(head -c 20 /dev/urandom | base32 | tr -d '=\n')"; }

# Stores lazy_indexing in the core's own settings layer of sync.dat (a
# guarded bencoded dictionary: ".fileguard" holds the SHA-1 of the rest).
set_lazy() {  # store value
    python3 - "$1/sync.dat" "$2" << 'EOF'
import hashlib, sys
path, value = sys.argv[1], int(sys.argv[2])
def parse(b, i):
    c = b[i:i+1]
    if c == b'i':
        j = b.index(b'e', i); return int(b[i+1:j]), j + 1
    if c in (b'l', b'd'):
        i += 1; items = []
        while b[i:i+1] != b'e':
            v, i = parse(b, i); items.append(v)
        return (dict(zip(items[::2], items[1::2])) if c == b'd' else items), i + 1
    j = b.index(b':', i); n = int(b[i:j]); return b[j+1:j+1+n], j + 1 + n
def enc(v):
    if isinstance(v, int): return b'i%de' % v
    if isinstance(v, bytes): return b'%d:%s' % (len(v), v)
    if isinstance(v, list): return b'l' + b''.join(enc(x) for x in v) + b'e'
    return b'd' + b''.join(enc(k) + enc(v[k]) for k in sorted(v)) + b'e'
data = open(path, 'rb').read()
state, _ = parse(data, 0)
state.pop(b'.fileguard', None)
state.setdefault(b'sett', {})[b'lazy_indexing'] = value
body = enc(state)[1:]
# The digest covers the dictionary as written without its guard: its "d"
# and the body after it.
digest = hashlib.sha1(b'd' + body).hexdigest().upper().encode()
open(path, 'wb').write(b'd10:.fileguard40:' + digest + body)
EOF
}

# A fresh storage folder whose state has lazy_indexing as asked; a first
# start without folders makes the state file. Sets `baseline_kib` to that
# start's resident memory once it has settled, the program's own cost.
new_store() {  # store
    local store=$1 conf=$work/empty.conf first
    mkdir -p "$store" "$work/home"
    printf '{"agree_to_EULA": "yes", "use_upnp": false}' > "$conf"
    HOME=$work/home "$vudi" --config "$conf" --storage "$store" > /dev/null 2>&1 &
    first=$!; running="$first"
    until [ -f "$store/sync.dat" ]; do sleep 0.05; done
    sleep 0.5
    baseline_kib=$(awk '/VmRSS/ { print $2 }' "/proc/$first/status" 2> /dev/null || echo 0)
    kill "$first"; wait "$first" || true; running=""
    set_lazy "$store" "$lazy"
}

# Starts vudi with the configuration on the store, waits for a log line that
# matches the pattern, and stops it; prints the poller's "unix_time peak_kib
# rss_kib" from when the line came.
watch_vudi() {  # store pattern
    local pid out offset
    offset=$(stat -c %s "$1/sync.log" 2> /dev/null || echo 0)
    HOME=$work/home "$vudi" --config "$work/vudi.conf" --storage "$1" > /dev/null 2>&1 &
    pid=$!; running="$pid"
    out=$(python3 "$watcher" log "$pid" "$1/sync.log" "$2" "$offset") ||
        { echo "vudi ended before a line matched \"$2\"" >&2; exit 1; }
    kill "$pid"; wait "$pid" || true; running=""
    echo "$out"
}

# Starts vudi on the folder with a fresh storage folder; waits until the
# first pass has ended, then stops it. Prints "seconds peak_kib store".
run_vudi() {  # folder expected_rows
    local folder=$1 rows=$2 store=$work/store.$RANDOM conf=$work/vudi.conf
    new_store "$store"
    printf '{"agree_to_EULA": "yes", "use_upnp": false, "shared_folders": [{"secret": "%s", "dir": "%s", "use_tracker": false, "use_relay_server": false, "search_lan": false}]}' \
        "$(secret)" "$folder" > "$conf"
    # Each run is a new folder of its own: the marker a former run left
    # names another folder, which the program refuses to take over.
    rm -rf "$folder/.sync"
    local start out end peak
    start=$(now)
    # The time is the poller's, taken when the line came, as Syncthing's is
    # when its scan is reported done: neither pays its stop.
    out=$(watch_vudi "$store" "indexing finished \(first scan\)")
    read -r end peak _ <<< "$out"
    # A state file the program could not read would have left the setting
    # at its default without a word here.
    if compgen -G "$store/sync.dat.*.damaged" > /dev/null; then
        echo "the program kept sync.dat aside as damaged: lazy_indexing=$lazy was not applied" >&2
        exit 1
    fi
    local got
    got=$(sqlite3 "$store"/*.files.db 'SELECT count(*) FROM files')
    [ "$got" -ge "$rows" ] || echo "only $got of $rows entries saved" >&2
    echo "$(secs "$start" "$end") $peak $store"
}

# Restarts vudi on a store that indexed the folder; prints "seconds
# peak_kib rss_kib" at "init complete".
run_restart() {  # store
    local start end peak rss
    start=$(now)
    read -r end peak rss <<< "$(watch_vudi "$1" "folder database loaded.*init complete")"
    echo "$(secs "$start" "$end") $peak $rss"
}

run_openssl() {  # folder
    local start end peak
    start=$(now)
    find "$1/" -type f -print0 | xargs -0 -P"$parallel" -n 256 openssl dgst -sha1 > /dev/null
    end=$(now)
    peak=$( { /usr/bin/time -f '%M' openssl dgst -sha1 "$(find "$1/" -type f | head -1)" \
        > /dev/null; } 2>&1 | tail -1)
    echo "$(secs "$start" "$end") $((peak * parallel))"
}

run_syncthing() {  # folder files
    command -v syncthing > /dev/null || { echo "- -"; return; }
    local home=$work/st.$RANDOM port=$((20000 + RANDOM % 20000)) key start end pid out peak
    rm -rf "$1/.sync" "$1/.stfolder"
    syncthing generate --home="$home" > /dev/null 2>&1
    key=$(sed -n 's:.*<apikey>\(.*\)</apikey>.*:\1:p' "$home/config.xml")
    python3 - "$home/config.xml" "$1" "$port" << 'EOF'
import re, sys
path, folder, port = sys.argv[1:]
text = open(path).read()
text = re.sub(r'<folder .*?</folder>', '', text, flags=re.S)
entry = ('<folder id="bench" label="bench" path="%s" type="sendreceive" rescanIntervalS="3600" '
         'fsWatcherEnabled="false"></folder>' % folder)
text = text.replace('</configuration>', entry + '</configuration>')
text = re.sub(r'<address>127.0.0.1:\d+</address>', '<address>127.0.0.1:%s</address>' % port, text)
text = re.sub(r'<globalAnnounceEnabled>true', '<globalAnnounceEnabled>false', text)
text = re.sub(r'<localAnnounceEnabled>true', '<localAnnounceEnabled>false', text)
text = re.sub(r'<relaysEnabled>true', '<relaysEnabled>false', text)
text = re.sub(r'<natEnabled>true', '<natEnabled>false', text)
text = re.sub(r'<urAccepted>\d+', '<urAccepted>-1', text)
# Its default runs the program at nice 11, which gives the others the CPU
# first on a loaded machine.
text = re.sub(r'<setLowPriority>true', '<setLowPriority>false', text)
open(path, 'w').write(text)
EOF
    start=$(now)
    syncthing serve --home="$home" --no-browser --no-restart --no-upgrade \
        --gui-address="127.0.0.1:$port" > "$home/out.txt" 2>&1 &
    pid=$!; running="$pid"
    out=$(python3 "$watcher" syncthing "$pid" "$port" "$key" "$2") ||
        { echo "syncthing ended before its scan finished" >&2; exit 1; }
    read -r end peak _ <<< "$out"
    kill "$pid"; wait "$pid" || true; running=""
    rm -rf "$home" "$1/.stfolder"
    echo "$(secs "$start" "$end") $peak"
}

# Alternating rounds over one folder. Sets last_store to the store of the
# last vudi run and first_peak to the median of vudi's peaks.
report() {  # name entries files folder
    local name=$1 count=$2 files=$3 folder=$4 round tool
    local -a vts=() vps=() ots=() ops=() sts=() sps=()
    find "$folder/" -type f -exec cat {} + > /dev/null  # warm caches
    local order=(vudi openssl syncthing)
    for ((round = 0; round < rounds; round++)); do
        local line=""
        for ((k = 0; k < 3; k++)); do
            tool=${order[$(((round + k) % 3))]}
            case $tool in
                vudi)
                    read -r vt vp vstore <<< "$(run_vudi "$folder" "$count")"
                    vts+=("$vt"); vps+=("$vp"); last_store=$vstore
                    line+=" vudi ${vt}s"
                    ;;
                openssl)
                    read -r ot op <<< "$(run_openssl "$folder")"
                    ots+=("$ot"); ops+=("$op")
                    line+=" openssl ${ot}s"
                    ;;
                syncthing)
                    read -r st sp <<< "$(run_syncthing "$folder" "$files")"
                    if [ "$st" != "-" ]; then sts+=("$st"); sps+=("$sp"); fi
                    line+=" syncthing ${st}s"
                    ;;
            esac
        done
        echo "   round $((round + 1)):$line"
    done
    local vt vp ot op st sp
    vt=$(median "${vts[@]}"); vp=$(median "${vps[@]}")
    ot=$(median "${ots[@]}"); op=$(median "${ops[@]}")
    first_peak=$vp
    echo "== $name (lazy_indexing=$lazy), medians of $rounds rounds"
    echo "vudi      ${vt}s  peak RSS ${vp} KiB"
    echo "openssl   ${ot}s  peak RSS ${op} KiB ($parallel at once)  vudi/openssl = $(ratio "$vt" "$ot") (aim: at most 1.3)"
    if [ ${#sts[@]} -gt 0 ]; then
        st=$(median "${sts[@]}"); sp=$(median "${sps[@]}")
        echo "syncthing ${st}s  peak RSS ${sp} KiB (all processes)  vudi/syncthing = $(ratio "$vt" "$st") (aim: below 1)"
    else
        echo "syncthing not installed (apt-get install syncthing)"
    fi
}

if [ -z "$only" ] || [ "$only" = small ]; then
    small=$work/small
    [ -d "$small" ] || make_folder "$small" 10000 10240
    report "10,000 files of 10 KiB" 10100 10000 "$small"
fi

if [ -z "$only" ] || [ "$only" = many ]; then
    many=$work/many
    [ -d "$many" ] || make_folder "$many" 100000 1024
    report "100,000 files of 1 KiB" 100100 100000 "$many"

    # The program's own memory, without folders, for the cost per entry.
    new_store "$work/store.baseline"
    # Restarts of the last store that indexed the 100,000 files.
    declare -a rts=() rps=() rss=()
    for ((round = 0; round < rounds; round++)); do
        read -r rt rp rr <<< "$(run_restart "$last_store")"
        rts+=("$rt"); rps+=("$rp"); rss+=("$rr")
        echo "   restart $((round + 1)): ${rt}s peak RSS ${rp} KiB"
    done
    rt=$(median "${rts[@]}"); rp=$(median "${rps[@]}"); rr=$(median "${rss[@]}")
    per_entry=$(awk -v r="$rr" -v b="$baseline_kib" 'BEGIN { printf "%.0f", (r - b) * 1024 / 100100 }')
    echo "== restart of 100,000 files to init complete, medians of $rounds rounds"
    echo "time      ${rt}s (aim: below 1 s on a quiet machine)"
    echo "peak RSS  ${rp} KiB, first indexing ${first_peak} KiB: restart/first = $(ratio "$rp" "$first_peak") (aim: at most 1)"
    echo "memory    ${rr} KiB resident at init complete, ${baseline_kib} KiB without folders: ${per_entry} bytes per entry (aim: below 1024)"
fi

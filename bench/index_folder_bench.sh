#!/bin/bash
# Time from start until the real program has indexed a folder and saved the
# index, for 10,000 files of 10 KiB and for one 1 GiB file, with warm caches;
# beside it, in the same run, OpenSSL's SHA-1 over the same files and, when
# the syncthing package is installed, the time until Syncthing reports the
# same folder scanned. Then a restart of an indexed 100,000-file folder, timed
# to "init complete". Prints each time, the ratios and each peak RSS.
#
# usage: bench/index_folder_bench.sh [path to vudi] [work folder]
#   The program defaults to build/bench/vudi (a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_BENCH=ON
#   -DVUDI_TESTS=OFF && cmake --build build/bench --target vudi).
#   LAZY=0 in the environment has the program hash every file as it indexes
#   it (the setting lazy_indexing off); by default it hashes a file's contents
#   when they are first needed, as a user's folder does.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
vudi=${1:-$here/build/bench/vudi}
work=${2:-$(mktemp -d /tmp/index_bench.XXXXXX)}
lazy=${LAZY:-1}
[ -x "$vudi" ] || { echo "no program at $vudi" >&2; exit 1; }
command -v sqlite3 > /dev/null || { echo "sqlite3 is needed" >&2; exit 1; }
mkdir -p "$work"
cleanup() {
    for pid in ${running:-}; do kill "$pid" 2> /dev/null || true; done
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
peak_kib() { awk '/VmHWM/ { print $2 }' "/proc/$1/status" 2> /dev/null || echo 0; }

make_small() {  # folder count
    mkdir -p "$1"
    local i d
    for ((d = 0; d < 100; d++)); do mkdir -p "$1/d$d"; done
    for ((i = 0; i < $2; i++)); do
        head -c 10240 /dev/urandom > "$1/d$((i % 100))/f$i"
    done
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

# Starts vudi on the folder with a fresh storage folder; waits until the
# first pass has ended and the entries reached the database. Prints
# "seconds peak_kib".
run_vudi() {  # folder expected_rows
    local folder=$1 rows=$2 store=$work/store.$RANDOM conf
    mkdir -p "$store" "$work/home"
    conf=$work/vudi.conf
    printf '{"agree_to_EULA": "yes"}' > "$conf"
    if [ "$lazy" = 0 ]; then
        # A first start without the folder makes the state file to set.
        HOME=$work/home "$vudi" --config "$conf" --storage "$store" > /dev/null 2>&1 &
        local first=$!
        until [ -f "$store/sync.dat" ]; do sleep 0.05; done
        kill "$first"; wait "$first" || true
        set_lazy "$store" 0
    fi
    printf '{"agree_to_EULA": "yes", "shared_folders": [{"secret": "%s", "dir": "%s"}]}' \
        "$(secret)" "$folder" > "$conf"
    # Each run is a new folder of its own: the marker a former run left
    # names another folder, which the program refuses to take over.
    rm -rf "$folder/.sync"
    local start pid end peak
    start=$(now)
    HOME=$work/home "$vudi" --config "$conf" --storage "$store" > /dev/null 2>&1 &
    pid=$!; running="$pid"
    until grep -q "indexing finished (first scan)" "$store/sync.log" 2> /dev/null; do
        sleep 0.02
    done
    # The program holds its databases while it runs: the index is read once
    # it stopped, and the stop (which writes what is left) is paid too.
    peak=$(peak_kib "$pid")
    kill "$pid"; wait "$pid" || true; running=""
    end=$(now)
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

run_openssl() {  # folder
    local start end
    start=$(now)
    find "$1" -type f -print0 | xargs -0 -P"$(nproc)" -n 256 openssl dgst -sha1 > /dev/null
    end=$(now)
    # Peak RSS of one openssl process (each runs on at most 256 files).
    local peak
    peak=$( { /usr/bin/time -f '%M' openssl dgst -sha1 "$(find "$1" -type f | head -1)" \
        > /dev/null; } 2>&1 | tail -1)
    echo "$(secs "$start" "$end") $peak"
}

run_syncthing() {  # folder files
    command -v syncthing > /dev/null || { echo "- -"; return; }
    local home=$work/st.$RANDOM port=$((20000 + RANDOM % 20000)) key start end pid peak status
    rm -rf "$1/.sync"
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
open(path, 'w').write(text)
EOF
    start=$(now)
    syncthing serve --home="$home" --no-browser --no-restart --no-upgrade \
        --gui-address="127.0.0.1:$port" > "$home/out.txt" 2>&1 &
    pid=$!; running="$pid"
    while :; do
        status=$(curl -s -H "X-API-Key: $key" \
            "http://127.0.0.1:$port/rest/db/status?folder=bench" 2> /dev/null || true)
        if python3 -c 'import json,sys; s=json.loads(sys.argv[1]); sys.exit(0 if s.get("localFiles",0)>=int(sys.argv[2]) and s.get("state")=="idle" else 1)' \
            "${status:-{\}}" "$2" 2> /dev/null; then
            break
        fi
        sleep 0.05
    done
    end=$(now)
    peak=$(peak_kib "$pid")
    kill "$pid"; wait "$pid" || true; running=""
    rm -rf "$home" "$1/.stfolder"
    echo "$(secs "$start" "$end") $peak"
}

report() {  # name entries files folder
    local name=$1 count=$2 files=$3 folder=$4
    find "$folder" -type f -exec cat {} + > /dev/null  # warm caches
    read -r vt vp vstore <<< "$(run_vudi "$folder" "$count")"
    read -r ot op <<< "$(run_openssl "$folder")"
    read -r st sp <<< "$(run_syncthing "$folder" "$files")"
    echo "== $name (lazy_indexing=$lazy)"
    echo "vudi      ${vt}s  peak RSS ${vp} KiB"
    echo "openssl   ${ot}s  peak RSS ${op} KiB (one process)  vudi/openssl = $(ratio "$vt" "$ot")"
    if [ "$st" != "-" ]; then
        echo "syncthing ${st}s  peak RSS ${sp} KiB  syncthing/vudi = $(ratio "$st" "$vt")"
    else
        echo "syncthing not installed"
    fi
    last_store=$vstore
}

small=$work/small
[ -d "$small" ] || make_small "$small" 10000
report "10,000 files of 10 KiB" 10100 10000 "$small"

big=$work/big
if [ ! -d "$big" ]; then
    mkdir -p "$big"
    head -c 1073741824 /dev/urandom > "$big/one"
fi
report "one file of 1 GiB" 1 1 "$big"

# Restart of an indexed 100,000-file folder, to "init complete".
large=$work/large
if [ ! -d "$large" ]; then
    mkdir -p "$large"
    for ((d = 0; d < 100; d++)); do
        mkdir -p "$large/d$d"
        (cd "$large/d$d" && seq -f "f%g" 1 1000 | xargs touch)
    done
fi
read -r _ _ store <<< "$(run_vudi "$large" 100100)"
conf=$work/vudi.conf
start=$(now)
HOME=$work/home "$vudi" --config "$conf" --storage "$store" > /dev/null 2>&1 &
pid=$!; running="$pid"
until grep -q "folder database loaded.*init complete" "$store/sync.log"; do sleep 0.01; done
end=$(now)
kill "$pid"; wait "$pid" || true; running=""
echo "== restart of 100,000 files to init complete: $(secs "$start" "$end")s (aim: below 1 s)"

#!/bin/bash
# How long the headless program takes from its start to ready (its command
# API lists the folder of its storage with all its files) beside another
# build of it, usually one of the
# commit before a change to the start, on the same storage folder in the
# same run: the storage folder is first made by the new program with a
# folder of several thousand files indexed, then the two programs start on
# it in turns. Prints each start, the medians and their ratio (new / old).
# Trackers, relays, LAN search and UPnP are off; everything is on loopback.
#
# usage: bench/start_ready_bench.sh NEW_VUDI OLD_VUDI [runs] [files]
#    or: bench/start_ready_bench.sh NEW_VUDI --commit REV [runs] [files]
#   --commit makes a Release build of REV in a temporary folder first.
#   The new program is best a Release build too:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_BENCH=ON
#   -DVUDI_TESTS=OFF && cmake --build build/bench --target vudi
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
new=${1:?usage: $0 NEW_VUDI OLD_VUDI|--commit REV [runs] [files]}
shift
work=$(mktemp -d /tmp/start_bench.XXXXXX)
running=""
cleanup() {
    if [ -n "$running" ]; then kill -9 "$running" 2> /dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

if [ "${1:-}" = "--commit" ]; then
    rev=${2:?--commit needs a revision}
    shift 2
    tree=$work/before
    mkdir -p "$tree"
    git -C "$here" archive "$rev" | tar -x -C "$tree"
    cmake -S "$tree" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_TESTS=OFF \
        > "$work/configure.log"
    cmake --build "$tree/build" --target vudi > "$work/build.log"
    old=$tree/build/vudi
else
    old=${1:?usage: $0 NEW_VUDI OLD_VUDI|--commit REV [runs] [files]}
    shift
fi
runs=${1:-7}
files=${2:-5000}
for program in "$new" "$old"; do
    [ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
done

store=$work/store
mkdir -p "$store" "$work/home" "$work/data"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/sync.conf" << EOF
{"agree_to_EULA": "yes", "use_upnp": false, "listening_port": 0,
 "folder_defaults.use_tracker": false, "folder_defaults.use_relay": false,
 "folder_defaults.lan_discovery_mode": 0,
 "webui": {"listen": "127.0.0.1:$port"}, "net.enable_api": true,
 "directory_root": "$work/data"}
EOF

start() {
    HOME=$work/home "$1" --config "$work/sync.conf" --storage "$store" > "$work/out" 2>&1 &
    running=$!
}
api() {
    curl -s --max-time 2 "http://127.0.0.1:$port/api?method=$1&pid_as_token=$running" || true
}
# True once the command API lists the folder with all of its files.
folder_listed() {
    api get_folders | python3 -c "import json,sys; sys.exit(0 if json.load(sys.stdin)[0]['files'] >= $files else 1)" 2> /dev/null
}
wait_for() {
    local deadline=$((SECONDS + 600))
    until "$@"; do
        if ((SECONDS > deadline)); then
            echo "not ready after 600 s: $*" >&2
            exit 1
        fi
        if ! kill -0 "$running" 2> /dev/null; then
            echo "the program ended before it was ready:" >&2
            cat "$work/out" >&2
            exit 1
        fi
        sleep 0.005
    done
}
api_answers() {
    api get_version | grep -q version
}
stop() {
    kill -TERM "$running"
    wait "$running" || true
    running=""
}

# The storage folder: one folder of $files files, indexed and saved.
python3 - "$work/data/photos" "$files" << 'EOF'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.txt" % i), "wb") as out:
        out.write(os.urandom(512))
EOF
start "$new"
wait_for api_answers
secret=$(api get_secrets | python3 -c 'import json,sys; print(json.load(sys.stdin)["read_write"])')
api "add_folder&force=1&dir=$work/data/photos&secret=$secret" > /dev/null
wait_for folder_listed
stop

now() { date +%s.%N; }
declare -a new_times old_times
for ((run = 1; run <= runs; run++)); do
    for which in old new; do
        program=$old
        [ "$which" = new ] && program=$new
        began=$(now)
        start "$program"
        wait_for folder_listed
        took=$(awk -v a="$began" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
        stop
        echo "run $run $which: ready in $took s"
        if [ "$which" = new ]; then new_times+=("$took"); else old_times+=("$took"); fi
    done
done
median() { printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }'; }
m_new=$(median "${new_times[@]}")
m_old=$(median "${old_times[@]}")
awk -v n="$m_new" -v o="$m_old" -v f="$files" 'BEGIN {
    printf "start to ready with a folder of %d files: new %.3f s, before %.3f s, ratio %.3f\n", f, n, o, n / o }'

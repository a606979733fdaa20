#!/bin/bash
# How soon the real program stops when SIGTERM comes while it is still adding
# the folders of its configuration file: 3,000 folders configured, the signal
# sent as soon as the state is loaded (the "PeerID" line), the time taken from
# the signal to the program's exit, over several runs. Prints each run's time
# and how many folders it had added, then the median and the longest. A
# program that waited for the whole list would take as long as adding every
# folder; the tests only check that the stop comes and what it saves.
#
# usage: bench/stop_while_adding_bench.sh [path to vudi] [runs] [folders]
#   The program defaults to build/bench/vudi (a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_BENCH=ON
#   -DVUDI_TESTS=OFF && cmake --build build/bench --target vudi).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
vudi=${1:-$here/build/bench/vudi}
runs=${2:-5}
folders=${3:-3000}
[ -x "$vudi" ] || { echo "no program at $vudi" >&2; exit 1; }
work=$(mktemp -d /tmp/stop_bench.XXXXXX)
running=""
cleanup() {
    if [ -n "$running" ]; then kill -9 "$running" 2> /dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

# One secret per folder: "A" and the Base32 of 20 bytes, the first two
# numbering the folder.
conf=$work/many.conf
python3 - "$conf" "$work" "$folders" << 'EOF'
import base64, json, sys
path, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
entries = [{"secret": "A" + base64.b32encode(bytes([i >> 8, i & 255]) + b"Z" * 18).decode(),
            "dir": "%s/folders/%d" % (work, i), "use_tracker": False,
            "use_relay_server": False, "search_lan": False} for i in range(count)]
with open(path, "w") as out:
    json.dump({"agree_to_EULA": "yes", "use_upnp": False, "shared_folders": entries}, out)
EOF

times=()
for ((run = 1; run <= runs; run++)); do
    store=$work/store.$run
    rm -rf "$work/folders"
    mkdir -p "$store" "$work/home"
    HOME=$work/home "$vudi" --config "$conf" --storage "$store" > "$work/out.$run" 2>&1 &
    running=$!
    until grep -q "PeerID" "$store/sync.log" 2> /dev/null; do
        if ! kill -0 "$running" 2> /dev/null; then
            echo "the program ended before it loaded its state:" >&2
            cat "$work/out.$run" >&2
            exit 1
        fi
        sleep 0.01
    done
    sent=$(now)
    kill -TERM "$running"
    status=0
    wait "$running" || status=$?
    ended=$(now)
    running=""
    [ "$status" -eq 0 ] || { echo "run $run: the program exited with $status" >&2; exit 1; }
    took=$(awk -v a="$sent" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')
    added=$(grep -c "new folder database" "$store/sync.log" || true)
    echo "run $run: stopped in $took s, $added of $folders folders added"
    times+=("$took")
done
printf '%s\n' "${times[@]}" | sort -n | awk '
    { t[NR] = $1 }
    END { printf "stop after SIGTERM: median %.3f s, longest %.3f s over %d runs\n",
          (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2), t[NR], NR }'

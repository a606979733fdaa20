#!/bin/bash
# A user problem report with its logs, sent by the program to a stand-in
# HTTPS server, beside the standard tools doing the same work in the same
# run: `zip -q` of the same files and `curl -T` of that archive to the same
# server. Prints both times, their ratio (program / tools, aim <= 1.2) and
# how far the program's resident memory rose while it sent (aim <= 64 MiB).
#
# The pages start a report without attachments, so the large file is
# placed as one of the log's archives: it takes the same way, a file
# request read while it is sent. The storage folder holds LOG_MIB MiB of
# log archives and one of BIG_MIB MiB. No folder, tracker, relay, LAN
# search or UPnP: everything is on loopback.
#
# usage: bench/feedback_report_bench.sh VUDI [LOG_MIB] [BIG_MIB]
#   VUDI is best a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_TESTS=OFF
#   cmake --build build/bench --target vudi
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
vudi=$(realpath "${1:?usage: $0 VUDI [LOG_MIB] [BIG_MIB]}")
log_mib=${2:-200}
big_mib=${3:-1024}
work=$(mktemp -d /tmp/feedback_bench.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# A test authority and a certificate for 127.0.0.1.
srv=$work/server
mkdir -p "$srv"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$srv/ca.key" -out "$srv/ca.pem" -days 2 \
    -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2> /dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$srv/server.key" -out "$srv/server.csr" \
    -subj /CN=server 2> /dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$srv/server.ext"
openssl x509 -req -in "$srv/server.csr" -CA "$srv/ca.pem" -CAkey "$srv/ca.key" \
    -CAcreateserial -days 2 -out "$srv/server.pem" -extfile "$srv/server.ext" 2> /dev/null
python3 "$here/tests/program/services_server.py" "$srv" "$srv/server.pem" "$srv/server.key" \
    discard &
pids+=($!)
for _ in $(seq 100); do [ -s "$srv/port" ] && break; sleep 0.1; done
port=$(cat "$srv/port")

# The storage folder with the log's archives: several of the log size, one
# large one, each of bytes that do not compress (as zipped logs are).
store=$work/store
mkdir -p "$store" "$work/home"
now=$(date +%s)
files=()
pieces=4
for i in $(seq $pieces); do
    f=$store/sync.log.$((now - 1000 + i)).zip
    head -c $((log_mib * 1048576 / pieces)) /dev/urandom > "$f"
    files+=("$f")
done
f=$store/sync.log.$((now - 900)).zip
head -c $((big_mib * 1048576)) /dev/urandom > "$f"
files+=("$f")
sync

# The standard tools: one archive of the same files, then its upload.
start=$(date +%s.%N)
(cd "$store" && zip -q "$work/reference.zip" "${files[@]##*/}")
curl -sS -o /dev/null --cacert "$srv/ca.pem" -T "$work/reference.zip" \
    "https://127.0.0.1:$port/reference"
tools=$(echo "$(date +%s.%N) - $start" | bc)
rm -f "$work/reference.zip"
: > "$srv/requests"

# The program.
printf '{"update_server": "https://127.0.0.1:%s"}' "$port" > "$store/debug.txt"
cat > "$work/sync.conf" << CONF
{"agree_to_EULA": "yes", "listening_port": $((20000 + RANDOM % 20000)), "use_upnp": false,
 "net_http_ca_file": "$srv/ca.pem",
 "webui": {"listen": "127.0.0.1:0", "login": "admin", "password": "pw"}}
CONF
HOME=$work/home "$vudi" --config "$work/sync.conf" --storage "$store" > "$work/out.txt" 2>&1 &
program=$!
pids+=($program)
for _ in $(seq 300); do [ -s "$store/http.port" ] && break; sleep 0.1; done
web="http://127.0.0.1:$(cat "$store/http.port")"
token=$(curl -s -c "$work/cookies" -u admin:pw "$web/gui/token.html" |
    sed -n "s/.*<div id='token' style='display:none;'>\([^<]*\)<.*/\1/p")
rss() { awk '/^VmRSS/ {print $2}' "/proc/$program/status"; }
before=$(rss)
peak=$before
start=$(date +%s.%N)
curl -s -b "$work/cookies" -u admin:pw \
    "$web/gui/?token=$token&action=sendfeedback&email=bench&feedback=bench&sendlogs=true" \
    > /dev/null
until grep -q "last_query=1" "$srv/requests" 2> /dev/null; do
    r=$(rss)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.05
done
program_time=$(echo "$(date +%s.%N) - $start" | bc)
sent=$(awk '{s += $3} END {print s}' "$srv/requests")

echo "bytes the program sent: $sent in $(wc -l < "$srv/requests") requests"
echo "zip -q + curl -T: ${tools} s"
echo "program:          ${program_time} s"
echo "ratio (program / tools): $(echo "scale=3; $program_time / $tools" | bc) (aim <= 1.2)"
echo "resident memory: $((before / 1024)) MiB before, $((peak / 1024)) MiB at most," \
    "growth $(((peak - before) / 1024)) MiB (aim <= 64)"

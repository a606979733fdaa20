#!/bin/sh
# The built-in web server beside nginx serving the same two files from the
# same folder in the same run: requests per second with wrk over 4 kept-alive
# connections for a 100 KiB page (/gui/) and a 200-byte file, their ratio,
# and the server's memory per idle kept-alive connection (RSS growth over
# 100 idle connections (below the per-address bound) that each sent one request).
#
# Usage: bench/web_server_bench.sh <vudi executable> [seconds per run]
# Needs wrk and nginx-light (apt-get install wrk nginx-light), python3.
set -eu
VUDI=${1:?usage: $0 <vudi executable> [seconds]}
SECONDS_PER_RUN=${2:-10}
WORK=$(mktemp -d /tmp/web_bench.XXXXXX)
trap 'kill $VUDI_PID $NGINX_PID 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/ui" "$WORK/store" "$WORK/home" "$WORK/nginx"
head -c 102400 /dev/urandom | base64 -w 100 | head -c 102400 > "$WORK/ui/index.html"
head -c 200 /dev/urandom | base64 -w 0 | head -c 200 > "$WORK/ui/small.txt"

cat > "$WORK/sync.conf" <<CONF
{ "agree_to_EULA": "yes", "use_upnp": false, "folder_defaults.use_tracker": false,
  "folder_defaults.use_relay": false, "folder_defaults.lan_discovery_mode": 0,
  "webui": { "listen": "127.0.0.1:0" } }
CONF
HOME="$WORK/home" "$VUDI" --config "$WORK/sync.conf" --storage "$WORK/store" \
    --uipath "$WORK/ui" > "$WORK/vudi.out" 2>&1 &
VUDI_PID=$!
for _ in $(seq 100); do [ -s "$WORK/store/http.port" ] && break; sleep 0.1; done
PORT=$(cat "$WORK/store/http.port")

NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /gui/ { alias $WORK/ui/; index index.html; }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' &
NGINX_PID=$!
sleep 0.5

rate() {
    wrk -t 2 -c 4 -d "${SECONDS_PER_RUN}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
for path in /gui/ /gui/small.txt; do
    ours=$(rate "http://127.0.0.1:$PORT$path")
    theirs=$(rate "http://127.0.0.1:$NGINX_PORT$path")
    echo "$path vudi $ours req/s, nginx $theirs req/s, ratio $(echo "$ours $theirs" | awk '{printf "%.2f", $1/$2}')"
done

rss() { awk '/VmRSS/ {print $2}' "/proc/$VUDI_PID/status"; }
before=$(rss)
python3 - "$PORT" 100 <<'PY' &
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /gui/small.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s.recv(4096)
    held.append(s)
time.sleep(5)
PY
HOLDER=$!
sleep 3
after=$(rss)
wait $HOLDER
echo "idle kept-alive connections: $(( (after - before) * 1024 / 100 )) bytes each (RSS $before KiB -> $after KiB)"

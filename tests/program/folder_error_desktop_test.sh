#!/bin/sh
# A desktop run whose configuration-file folder is deleted: the folder error
# reaches the notification daemon as "Cannot find '<name>'". Runs inside
# run_in_session.sh (a display, a session bus, dunst); the session's bus is
# watched for the daemon's Notify calls. Trackers, relays, LAN search and
# port mapping are off.
set -u
vudi="$1"
for tool in dbus-monitor; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
work=$(mktemp -d)
mkdir "$work/store" "$work/folder"
secret="A$(head -c 20 /dev/urandom | base32 | tr -d '=\n')"
cat >"$work/sync.conf" <<CONFIG
{"agree_to_EULA": "yes", "listening_port": 0, "use_upnp": false, "device_name": "desk",
 "storage_path": "$work/store",
 "shared_folders": [{"secret": "$secret", "dir": "$work/folder", "search_lan": false,
                     "use_relay_server": false, "use_tracker": false, "known_hosts": []}]}
CONFIG
dbus-monitor --session "interface=org.freedesktop.Notifications,member=Notify" \
  >"$work/notify.txt" 2>&1 &
monitor=$!
"$vudi" --desktop --config "$work/sync.conf" >"$work/out.txt" 2>&1 &
program=$!
trap 'kill "$program" "$monitor" 2>/dev/null; rm -rf "$work"' EXIT
wait_for() {
  tries=0
  until eval "$1"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1200 ] || ! kill -0 "$program" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
}
if ! wait_for 'grep -q "indexing finished (first scan)" "$work/store/sync.log" 2>/dev/null'; then
  echo "the folder was never indexed:"
  cat "$work/out.txt" "$work/store/sync.log"
  exit 1
fi
rm -rf "$work/folder"
if ! wait_for 'grep -q "Cannot find '"'"'folder'"'"'" "$work/notify.txt"'; then
  echo "no notification of the deleted folder; the log says:"
  grep "folder error" "$work/store/sync.log"
  cat "$work/notify.txt"
  exit 1
fi
grep -q "Wrong location or folder was deleted." "$work/notify.txt" || {
  echo "the notification lacks its text:"
  cat "$work/notify.txt"
  exit 1
}
kill -TERM "$program"
wait "$program"
status=$?
if [ "$status" -ne 0 ]; then
  echo "the program left with $status:"
  cat "$work/out.txt"
  exit 1
fi
echo "the deleted folder was notified"

#!/bin/sh
# Runs a desktop test program in a session of its own: a virtual display
# (Xvfb), a session bus (dbus-run-session), dunst as the notification
# daemon and, where installed, GVfs's daemons. Answers 77 (skipped) with the
# reason when one of them is missing or cannot start, so that a machine
# without a display server never passes the desktop tests silently.
set -u
program="$1"
shift
for tool in Xvfb dbus-run-session dunst dunstctl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
# The libraries of the desktop keep some memory until the process ends.
here=$(cd "$(dirname "$0")" && pwd)
LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/system_leaks.supp"
export LSAN_OPTIONS
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$here/system_ubsan.supp"
export UBSAN_OPTIONS
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
# Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
tries=0
while [ ! -s "$work/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$xvfb" 2>/dev/null; then
    echo "skipped: no display server could start:"
    cat "$work/xvfb.log"
    exit 77
  fi
  sleep 0.1
done
DISPLAY=":$(cat "$work/display")"
export DISPLAY
unset WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# dunst's own defaults, with nothing expiring while a test looks at it.
mkdir -p "$work/config/dunst"
cat >"$work/config/dunst/dunstrc" <<'CONFIG'
[global]
    markup = full
    idle_threshold = 0
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
CONFIG
export XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_DATA_HOME"
# A session bus that starts no service of its own: only the daemon started
# here answers for notifications.
cat >"$work/session.conf" <<'CONFIG'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONFIG
dbus-run-session --config-file="$work/session.conf" -- sh -c '
  dunst -config "$XDG_CONFIG_HOME/dunst/dunstrc" >"$0.dunst.log" 2>&1 &
  dunst=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
      grep -q true; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$dunst" 2>/dev/null; then
      echo "skipped: dunst could not start:"; cat "$0.dunst.log"; exit 77
    fi
    sleep 0.1
  done
  # GVfs, where installed, keeps the files'"'"' metadata (custom icons); it is
  # there before any test program makes its first file object.
  gvfs=""
  for daemon in /usr/libexec/gvfsd /usr/libexec/gvfsd-metadata; do
    if [ -x "$daemon" ]; then "$daemon" >/dev/null 2>&1 & gvfs="$gvfs $!"; fi
  done
  if [ -n "$gvfs" ]; then
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.gtk.vfs.Metadata 2>/dev/null |
        grep -q true || [ "$tries" -gt 50 ]; do
      tries=$((tries + 1))
      sleep 0.1
    done
  fi
  "$@"
  status=$?
  kill "$dunst" $gvfs 2>/dev/null
  exit $status
' "$work/session" "$program" "$@"
status=$?
exit $status

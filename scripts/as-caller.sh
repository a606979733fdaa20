#!/usr/bin/env bash
# Runs a command as the user who called sudo, with that user's groups and
# home, so that what it makes (a storage folder, its sync.log, synced files,
# a build folder) belongs to them and not to root. Run by root without sudo,
# or by anyone else, it runs the command as it is.
set -euo pipefail
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
  if entry=$(getent passwd "$SUDO_UID"); then
    home=$(printf '%s' "$entry" | cut -d: -f6)
    name=$(printf '%s' "$entry" | cut -d: -f1)
    groups=--init-groups
  else
    home=/
    name=${SUDO_USER:-}
    groups=--clear-groups
  fi
  exec setpriv --reuid="$SUDO_UID" --regid="${SUDO_GID:-$SUDO_UID}" "$groups" \
    env HOME="$home" USER="$name" LOGNAME="$name" "$@"
fi
exec "$@"

#!/usr/bin/env bash
# Runs the Explorer objects' benchmark (bench/windows/shell_objects_bench_win.cc)
# under wine64 in a fresh prefix of its own, removed afterwards. It builds the
# program in the tree scripts/run-windows-tests.sh configures.
#
#   run-shell-objects-bench.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
WINE64=${WINE64:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
program=build/windows-x86_64/shell_objects_bench.exe
[ -d build/windows-x86_64 ] || { echo "no build/windows-x86_64: run scripts/run-windows-tests.sh first" >&2; exit 1; }
cmake --build build/windows-x86_64 --target shell_objects_bench
prefix=$(mktemp -d /tmp/vudi-wine-bench.XXXXXX)
trap 'WINEPREFIX=$prefix "$WINESERVER" -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
"$WINE64" wineboot -i >/dev/null 2>&1 || true
"$WINE64" "$program" "${1:-3}"

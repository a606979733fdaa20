#!/usr/bin/env bash
# Cross-builds the Windows shell libraries' test program for x86-64 and i686
# with mingw-w64 and runs each under wine in a prefix of its own, made fresh
# for the run (one wineboot per program) and removed afterwards. No display
# is needed. The i686 program runs where a 32-bit wine is installed (Debian's
# wine32, which needs the i386 architecture) and is skipped, with the reason,
# elsewhere.
#
#   run-windows-tests.sh [gtest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc)}
WINE64=${WINE64:-/usr/lib/wine/wine64}
WINE32=${WINE32:-/usr/lib/wine/wine}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}

build() {
  local arch=$1 dir=build/windows-$1
  cmake -S cmake/windows -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
    -DVUDI_MINGW_ARCH="$arch" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# run <wine loader> <program> [arguments...]: a fresh prefix, one boot, the
# program, then the prefix's server is stopped and the prefix removed.
run() {
  local loader=$1 program=$2
  shift 2
  local prefix status=0
  prefix=$(mktemp -d /tmp/vudi-wine.XXXXXX)
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  # The tests expect English menus unless they set another UI language.
  export LC_ALL=C.UTF-8
  "$loader" wineboot -i >/dev/null 2>&1 || true
  "$loader" "$program" --gtest_brief=1 "$@" || status=$?
  # Kelvo's menu under other UI languages, as wine takes them from the locale.
  local case lang item
  for case in "de_DE.UTF-8|Mit Vantrel Vudi teilen" "pt_BR.UTF-8|Compartilhar com Vantrel Vudi"; do
    lang=${case%%|*} item=${case#*|}
    echo "run-windows-tests: Kelvo's menu under $lang"
    LC_ALL=$lang VUDI_TEST_MENU_ITEM=$item "$loader" "$program" --gtest_brief=1 \
      --gtest_also_run_disabled_tests \
      --gtest_filter=KelvoMenuLanguageTest.DISABLED_ChildShowsTheItemItExpects || status=$?
  done
  WINEPREFIX=$prefix "$WINESERVER" -k >/dev/null 2>&1 || true
  WINEPREFIX=$prefix "$WINESERVER" -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
  return "$status"
}

if [ ! -x "$WINE64" ] || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "run-windows-tests: mingw-w64 and wine64 are needed (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

build x86_64
build i686
status=0
echo "run-windows-tests: x86-64 under wine64"
run "$WINE64" build/windows-x86_64/shell_windows_tests.exe "$@" || status=$?
if [ -x "$WINE32" ] && [ -d /usr/lib/i386-linux-gnu/wine ]; then
  echo "run-windows-tests: i686 under wine32"
  run "$WINE32" build/windows-i686/shell_windows_tests.exe "$@" || status=$?
else
  echo "run-windows-tests: i686 tests skipped: no 32-bit wine (Debian's wine32 needs" \
    "'dpkg --add-architecture i386'); the i686 program was built"
fi
exit "$status"

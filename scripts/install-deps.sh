#!/usr/bin/env bash
# Installs, only when missing, the Debian packages that vudi needs. Safe to run
# any number of times.
#
#   install-deps.sh            everything: what the program needs, and the
#                              compilers, test frameworks, servers and tools
#                              of the tests, the benchmarks and the fuzz
#                              targets (the test command)
#   install-deps.sh --program  only what a release build of the program and
#                              its run need (the run command)
#   --list                     (after either) prints the chosen packages, one
#                              a line, and installs nothing
set -euo pipefail

# A release build with the system's compiler, and the libraries the program
# links; ca-certificates lets its HTTPS client trust the usual authorities.
# GTK, WebKitGTK, the tray indicator and libnotify build the desktop mode.
PROGRAM_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libsqlite3-dev zlib1g-dev libminizip-dev libyajl-dev libqrencode-dev
  librapidxml-dev libhowardhinnant-date-dev libboost-dev libicu-dev
  ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
)
# The test command's clang build with the sanitizers and libFuzzer, the test
# and benchmark frameworks, the checks of the tree, and the real programs the
# tests meet: sqlite3 for the README's counting commands, openssl, iperf3,
# curl, wrk and nginx as clients and servers, proxies; node and npm for the
# S3 and Azure blob servers of the cloud tests (tests/cloud/s3rver and
# tests/cloud/azurite, installed from their lockfiles by the test command),
# libnss-myhostname so that the Google storage tests' bucket host names under
# "localhost" reach loopback, boto3 and the Azure blob client, the store
# clients the cloud benchmark compares with, and Debian's chromium driven through chromium-driver by selenium for
# the tests that open the web UI in a real browser. The desktop tests run
# the program under Xvfb with a session bus (dbus-run-session) and dunst as
# notification daemon, play the tray host with Debian's python3-gi, open links
# with gio, drive and photograph the window with xdotool and imagemagick and
# read its size hints with xprop (x11-utils), read the clipboard with xclip,
# decode QR images with zbarimg (zbar-tools) and keep custom icons in GVfs's
# metadata daemon (gvfs-daemons), which GIO reaches only through GVfs's own
# module (gvfs: without it GIO answers that metadata is not supported). mingw-w64 (with its zlib)
# cross-builds the Windows shell libraries and wine64 runs their tests.
TEST_PACKAGES=(
  ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld llvm clang-format universal-ctags
  openssl sqlite3 zip unzip
  iperf3 iproute2 curl wrk nginx-light
  python3
  dante-server microsocks tinyproxy
  nodejs npm python3-boto3 python3-azure-storage libnss-myhostname
  chromium chromium-driver python3-selenium
  mingw-w64 g++-mingw-w64-x86-64 g++-mingw-w64-i686 libz-mingw-w64-dev wine64
  xvfb xauth dbus-x11 dbus-daemon libglib2.0-bin python3-gi dunst xdotool imagemagick x11-utils
  xclip zbar-tools gvfs-daemons gvfs
)

PACKAGES=("${PROGRAM_PACKAGES[@]}")
list_only=0
with_tests=1
for argument in "$@"; do
  case "$argument" in
    --program) with_tests=0 ;;
    --list) list_only=1 ;;
    *) echo "install-deps: unknown argument '$argument' (--program, --list)" >&2; exit 2 ;;
  esac
done
if [ "$with_tests" -eq 1 ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
if [ "$list_only" -eq 1 ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

# Packages whose command a machine may already have from elsewhere (npm ships
# inside some builds of nodejs): present when the command is.
declare -A COMMAND_OF=([npm]=npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The 32-bit Windows tests run under Debian's wine32, which needs the i386
# architecture: added and installed for the test set where that works
# (VUDI_NO_WINE32=1 skips it); elsewhere those tests are skipped, with the
# reason, and the 32-bit build is still compiled.
install_wine32() {
  if [ "$with_tests" -ne 1 ] || [ -n "${VUDI_NO_WINE32:-}" ] ||
    dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
    return 0
  fi
  echo "install-deps: adding the i386 architecture for wine32"
  if ! { $SUDO dpkg --add-architecture i386 && $SUDO apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends wine32:i386; }; then
    echo "install-deps: wine32 could not be installed: the 32-bit Windows tests will be skipped" >&2
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if [ -n "${COMMAND_OF[$p]:-}" ] && command -v "${COMMAND_OF[$p]}" >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is installed"
  install_wine32
  exit 0
fi

echo "install-deps: installing ${missing[*]} (apt prints each package as it is set up)"
export DEBIAN_FRONTEND=noninteractive
# Some packages start their daemons from their install scripts; with no init
# system (a container or a bare chroot) that fails the whole install. The
# tests start those programs themselves, so while apt runs the policy layer
# refuses every daemon start; a policy the machine already had is left alone.
POLICY=/usr/sbin/policy-rc.d
policy_added=0
remove_policy() {
  if [ "$policy_added" -eq 1 ]; then $SUDO rm -f "$POLICY"; fi
}
trap remove_policy EXIT
if [ ! -e "$POLICY" ]; then
  policy_added=1
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
install_wine32

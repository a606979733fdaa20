#!/usr/bin/env bash
# Installs, only when missing, every Debian package that the build, the tests,
# the benchmarks and the fuzz targets need. Safe to run any number of times.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld llvm clang-format universal-ctags
  libssl-dev openssl
  libsqlite3-dev sqlite3 zlib1g-dev libminizip-dev libyajl-dev libqrencode-dev
  librapidxml-dev libhowardhinnant-date-dev libboost-dev libicu-dev
  iperf3 iproute2 curl wrk nginx-light
  python3
  dante-server microsocks tinyproxy
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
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

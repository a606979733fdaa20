#!/usr/bin/env bash
# Installs, only when missing, every Debian package that the build, the tests,
# the benchmarks and the fuzz targets need. Safe to run any number of times.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  libssl-dev openssl
  libsqlite3-dev sqlite3 zlib1g-dev libminizip-dev libyajl-dev libqrencode-dev
  librapidxml-dev libhowardhinnant-date-dev libboost-dev libicu-dev
  iperf3
  python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

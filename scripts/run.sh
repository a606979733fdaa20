#!/usr/bin/env bash
# Installs what is missing, makes a release build and starts vudi on its
# default configuration. Extra arguments are passed to vudi.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=${VUDI_RELEASE_BUILD:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_TESTS=OFF -DVUDI_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
exec "$BUILD/vudi" "$@"

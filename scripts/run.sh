#!/usr/bin/env bash
# Installs what is missing, makes a release build of the program and starts
# vudi on its default configuration. Extra arguments are passed to vudi, and a
# relative path among them (such as "--config sync.conf") means the same as it
# would for vudi started from the caller's folder.
set -euo pipefail
caller=$(pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
./scripts/install-deps.sh
BUILD=${VUDI_RELEASE_BUILD:-build/release}
case "$BUILD" in /*) ;; *) BUILD="$repo/$BUILD" ;; esac
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_TESTS=OFF >/dev/null
# Only the program: the benchmarks and tests are the test command's work.
cmake --build "$BUILD" -j "$(nproc)" --target vudi
cd "$caller"
exec "$BUILD/vudi" "$@"

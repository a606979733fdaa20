#!/usr/bin/env bash
# Installs what the program needs when it is missing, makes a release build of
# the program and starts vudi on its default configuration. Extra arguments
# are passed to vudi, and a relative path among them (such as "--config
# sync.conf") means the same as it would for vudi started from the caller's
# folder.
#
# Only the install needs root. Started with sudo, the build (where the caller
# may write it) and vudi itself run as the user who called sudo, so that the
# storage folder, its log and the synced files are that user's; without sudo,
# the install asks sudo for itself when something is missing. VUDI_RELEASE_BUILD
# names the build folder (build/release of the repository by default).
set -euo pipefail
caller=$(pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
./scripts/install-deps.sh --program
BUILD=${VUDI_RELEASE_BUILD:-build/release}
case "$BUILD" in /*) ;; *) BUILD="$repo/$BUILD" ;; esac
# The nearest folder of the build that exists already decides who builds.
existing=$BUILD
while [ ! -e "$existing" ]; do existing=$(dirname "$existing"); done
builder=()
if ./scripts/as-caller.sh test -w "$existing"; then builder=(./scripts/as-caller.sh); fi
"${builder[@]}" cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_TESTS=OFF >/dev/null
# Only the program: the benchmarks and tests are the test command's work.
"${builder[@]}" cmake --build "$BUILD" -j "$(nproc)" --target vudi
cd "$caller"
exec "$repo/scripts/as-caller.sh" "$BUILD/vudi" "$@"

#!/usr/bin/env bash
# The program tests and the browser tests on the build the README's run
# command makes (GCC, optimised, no sanitizer), where timing and the code
# that only debug builds compile differ from the test command's own build.
# Usage: release-program-tests.sh <build folder> <jobs>. The test command
# starts it in the background beside its sanitizer build's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$1
JOBS=$2
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUDI_TESTS=ON >/dev/null
if ! nice -n 10 cmake --build "$BUILD" -j "$JOBS" --target program_tests >"$BUILD/build.log" 2>&1; then
  tail -n 60 "$BUILD/build.log"
  exit 1
fi
# Free of warnings, as every build.
if grep -q ': warning:' "$BUILD/build.log"; then
  echo "release build: compiler warnings:"
  grep ': warning:' "$BUILD/build.log" | sort -u
  exit 1
fi
nice -n 10 ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600 \
  -R '^(program_tests\.|webui_)'

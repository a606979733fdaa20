#!/usr/bin/env bash
# Fails when a parameter in the program's code (sync/, bench/, fuzz/) breaks
# the naming rule of .clang-tidy: lower_case, a trailing underscore allowed.
# Only the compile commands are needed: the configuration is made, nothing
# is built. Fixing a file: clang-tidy -p build/tidy --fix <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
TIDY_BUILD=${VUDI_TIDY_BUILD:-build/tidy}
CC=clang CXX=clang++ cmake -S . -B "$TIDY_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVUDI_TESTS=OFF -DVUDI_BENCH=ON -DVUDI_FUZZ=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
log=$(mktemp)
planted=$(mktemp -d)
trap 'rm -rf "$log" "$planted"' EXIT
# The rule must catch a planted camelCase parameter and pass a trailing
# underscore; a configuration that stopped checking would pass everything.
mkdir -p "$planted/sync"
cp .clang-tidy "$planted/"
printf 'int Planted(int badName, int good_name, int member_) {\n  return badName + good_name + member_;\n}\n' \
  >"$planted/sync/planted.cc"
found=$(clang-tidy -quiet "$planted/sync/planted.cc" -- -std=c++20 2>/dev/null | grep -c "parameter '" || true)
if [ "$found" != 1 ] || ! clang-tidy -quiet "$planted/sync/planted.cc" -- -std=c++20 2>/dev/null | grep -q "'badName'"; then
  echo "check-naming: the rule no longer catches a planted camelCase parameter" >&2
  exit 1
fi
run-clang-tidy -p "$TIDY_BUILD" -j "$(nproc)" -quiet "$PWD/(sync|bench|fuzz)/" >"$log" 2>&1 || true
if grep -q "readability-identifier-naming\|error:" "$log"; then
  grep -E "warning:|error:" "$log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u
  echo "check-naming: parameters that break the naming rule (or files clang-tidy could not read)" >&2
  exit 1
fi
echo "check-naming: every parameter follows the naming rule"

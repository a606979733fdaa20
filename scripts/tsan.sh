#!/usr/bin/env bash
# ThreadSanitizer over the tests where threads meet: the network, transport,
# discovery and torrent tests (net_tests), the file layer's and transfers'
# (fs_tests) and the tests that start real programs (program_tests, whose
# `vudi` is built with ThreadSanitizer too). Not part of the test command:
# a ThreadSanitizer build is a second compile of the whole tree and its
# tests run several times slower.
#
# Builds build/tsan (clang, -O1 with line tables; the variable
# VUDI_TSAN_BUILD names another folder), then runs every shard of each
# program twice: a race shows only when the threads happen to interleave,
# and a second pass finds some the first missed. Every process, the
# programs the tests start included, writes its reports to a file of its
# own under <build>/tsan-logs/pass<n>/reports; the tests' own output goes to
# <build>/tsan-logs/pass<n>/<program>.<shard>.log.
#
# The summary lists, per pass and program, the failed tests and the
# number of reports, then each distinct report (its SUMMARY line) with how
# often it came. Exits 1 when there was a report or a failed test.
#
#   scripts/tsan.sh                  build and run both passes
#   scripts/tsan.sh -R Suite.Name    only tests matching a GoogleTest filter
#   VUDI_TSAN_JOBS=3 scripts/tsan.sh compile and run three at a time
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${VUDI_TSAN_BUILD:-build/tsan}
JOBS=${VUDI_TSAN_JOBS:-$(nproc)}
PASSES=${VUDI_TSAN_PASSES:-2}
FILTER='*'
if [ "${1:-}" = "-R" ]; then
  FILTER=${2:?"-R needs a GoogleTest filter"}
fi
# The programs and how many shards each is dealt into; a shard is one
# process, and the shards of all programs run $JOBS at a time.
PROGRAMS=(net_tests:4 fs_tests:2 program_tests:9)

export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
echo "==> configuring $BUILD (clang, ThreadSanitizer)"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVUDI_TSAN=ON -DVUDI_SANITIZE=OFF -DVUDI_FUZZ=OFF -DVUDI_TESTS=ON -DVUDI_TEST_CODE_O0=ON \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  >/dev/null

echo "==> building ${PROGRAMS[*]%%:*} ($JOBS jobs)"
targets=()
for entry in "${PROGRAMS[@]}"; do targets+=("${entry%%:*}"); done
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}"

LOGS="$BUILD/tsan-logs"
rm -rf "$LOGS"

# One shard: <pass> <program> <shards> <index>.
run_shard() {
  local pass=$1 program=$2 shards=$3 index=$4
  local dir="$LOGS/pass$pass"
  # exitcode=0: a report must not turn into a failed exit status that a
  # program test then reads as the program's own; the reports are counted
  # from their files instead.
  TSAN_OPTIONS="halt_on_error=0:exitcode=0:second_deadlock_stack=1:history_size=4:log_path=$dir/reports/$program.$index" \
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$index \
    timeout 3600 "$BUILD/tests/$program" --gtest_filter="$FILTER" \
    >"$dir/$program.$index.log" 2>&1 || echo "exit status $?" >>"$dir/$program.$index.log"
}
export -f run_shard
export LOGS BUILD FILTER

for pass in $(seq 1 "$PASSES"); do
  mkdir -p "$LOGS/pass$pass/reports"
  echo "==> pass $pass of $PASSES ($JOBS shards at a time)"
  for entry in "${PROGRAMS[@]}"; do
    program=${entry%%:*}
    shards=${entry##*:}
    for index in $(seq 0 $((shards - 1))); do echo "$pass $program $shards $index"; done
  done | xargs -P "$JOBS" -L 1 bash -c 'run_shard "$@"' _
done

status=0
echo
echo "Summary (failed tests, ThreadSanitizer reports):"
for pass in $(seq 1 "$PASSES"); do
  dir="$LOGS/pass$pass"
  for entry in "${PROGRAMS[@]}"; do
    program=${entry%%:*}
    failed=$(cat "$dir/$program".*.log 2>/dev/null | grep -c '^\[  FAILED  \] [A-Za-z].*(' || true)
    # Status 1 is GoogleTest's for failed tests; any other is a crash or
    # the time limit.
    ended=$(cat "$dir/$program".*.log 2>/dev/null | grep -cE '^exit status ([2-9]|[1-9][0-9]+)$' || true)
    reports=$(cat "$dir/reports/$program".* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
    printf '  pass %d %-14s %3d failed, %3d shard(s) ended badly, %4d report(s)\n' \
      "$pass" "$program" "$failed" "$ended" "$reports"
    cat "$dir/$program".*.log 2>/dev/null | grep '^\[  FAILED  \] [A-Za-z].*(' | sed 's/^/      /' || true
    if [ "$failed" -gt 0 ] || [ "$ended" -gt 0 ] || [ "$reports" -gt 0 ]; then status=1; fi
  done
done
echo
echo "Distinct reports over all passes (count, summary line):"
cat "$LOGS"/pass*/reports/* 2>/dev/null | grep '^SUMMARY: ThreadSanitizer' |
  sed 's/^SUMMARY: ThreadSanitizer: //' | sort | uniq -c | sort -rn || true
echo "Reports in full: $LOGS/pass*/reports"
exit $status

#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting of every
# C++ file and the names of the parameters, builds the tests and the fuzz
# targets in one build, and runs every test and a short run of each fuzz
# target through ctest.
#
# The one build is clang's, with AddressSanitizer, UBSan and libFuzzer's
# coverage instrumentation: the tree is compiled once for the tests and the
# fuzz targets alike, with line tables for the sanitizers' stack traces
# instead of full debug information. Developers' builds (README, "Building by
# hand") keep GCC; both must stay free of warnings.
#
# Each step says what it is doing when it starts and how long it took when
# it ends, and the times of all the steps are listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

step_names=()
step_seconds=()
step_cpu=()
step_number=0
step_started=0
cpu_started=0
readonly step_count=8

# Sets cpu_now to the seconds of processor time (user and system) that the
# finished child processes have used so far, from the shell's own `times`
# (which a subshell would not see).
cpu_file=$(mktemp)
read_cpu() {
  times >"$cpu_file"
  cpu_now=$(awk 'NR == 2 {
    n = split($0, f, " "); total = 0
    for (i = 1; i <= n; i++) { split(f[i], p, /[ms]/); total += p[1] * 60 + p[2] }
    printf "%d", total }' "$cpu_file")
}

finish_step() {
  if [ "$step_number" -gt 0 ]; then
    local took=$((SECONDS - step_started)) cpu
    read_cpu
    cpu=$((cpu_now - cpu_started))
    step_seconds+=("$took")
    step_cpu+=("$cpu")
    printf '    (%dm%02ds, %dm%02ds of processor time)\n' $((took / 60)) $((took % 60)) \
      $((cpu / 60)) $((cpu % 60))
  fi
}

# step <short name> <what it does>
step() {
  finish_step
  step_number=$((step_number + 1))
  step_names+=("$1")
  step_started=$SECONDS
  read_cpu
  cpu_started=$cpu_now
  printf '\n==> [%d/%d] %s: %s\n' "$step_number" "$step_count" "$1" "$2"
}

summary() {
  finish_step
  step_number=0
  echo
  echo "Time of each step (wall, processor):"
  local i
  for i in "${!step_seconds[@]}"; do
    printf '  %-10s %3dm%02ds %4dm%02ds\n' "${step_names[$i]}" $((step_seconds[i] / 60)) \
      $((step_seconds[i] % 60)) $((step_cpu[i] / 60)) $((step_cpu[i] % 60))
  done
  printf '  %-10s %3dm%02ds\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}
release_pid=
windows_pid=
trap 'status=$?; for pid in $release_pid $windows_pid; do kill -- -"$pid" 2>/dev/null || true; done; if [ "$status" -ne 0 ]; then summary; echo "failed in step ${step_names[-1]:-?}" >&2; fi; rm -f "$cpu_file"' EXIT

step install "installing the Debian packages the build and the tests need, if any is missing"
./scripts/install-deps.sh
# The S3 and Azure blob servers of the cloud tests, from their lockfiles;
# again only when a lockfile changed since the last install. Where the registry can't be reached
# the run goes on: the tests that need the server say why they are skipped.
for server in s3rver azurite; do
  if [ ! -f tests/cloud/$server/node_modules/.package-lock.json ] ||
    [ tests/cloud/$server/package-lock.json -nt tests/cloud/$server/node_modules/.package-lock.json ]; then
    (cd tests/cloud/$server && npm ci --no-audit --no-fund --ignore-scripts) ||
      echo "warning: npm ci in tests/cloud/$server failed: the tests against $server will be skipped" >&2
  fi
done

step format "checking that every C++ file is as clang-format makes it"
./scripts/check-format.sh

step naming "checking that every parameter is named lower_case"
./scripts/check-naming.sh

# The test programs use a precompiled header; ccache caches their files only
# when it may ignore the header's macros and time stamps.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
BUILD=${VUDI_CI_BUILD:-build/ci}
step configure "configuring $BUILD (clang, AddressSanitizer, UBSan, fuzz coverage)"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DVUDI_SANITIZE=ON -DVUDI_TESTS=ON -DVUDI_FUZZ=ON -DVUDI_TEST_CODE_O0=ON \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  >/dev/null

step build "compiling the tree once for the test programs and the fuzz targets ($JOBS jobs)"
# What ninja's log holds already, so that the slowest units listed below are
# this build's own.
logged_steps=$( (cat "$BUILD/.ninja_log" 2>/dev/null || true) | wc -l)
cmake --build "$BUILD" -j "$JOBS" 2>&1 | tee "$BUILD/build.log"
# The ten slowest compiler runs of this build, so that a header or a batch
# that costs minutes shows in the next run.
if [ -f "$BUILD/.ninja_log" ]; then
  echo "The ten slowest compiler runs of this build (seconds):"
  awk -v skip="$logged_steps" 'NR > skip && !/^#/ && $4 ~ /\.o$/ {
      printf "%9.1f  %s\n", ($2 - $1) / 1000, $4 }' "$BUILD/.ninja_log" | sort -rn | awk 'NR <= 10'
fi
# Every build must be free of warnings; the developers build with GCC, so a
# warning only clang gives shows first here.
warnings=$(grep -c ': warning:' "$BUILD/build.log" || true)
if [ "$warnings" -gt 0 ]; then
  echo "build: $warnings compiler warnings, listed here and above:" >&2
  grep ': warning:' "$BUILD/build.log" | sort -u >&2
fi

# The program tests again on the release build (scripts/release-program-tests.sh),
# built and run in the background beside the sanitizer build's tests, which
# leave most processors idle while their programs wait on each other. Its own
# process group, so that a run that ends early ends it too.
# VUDI_NO_RELEASE_TESTS=1 leaves it out. On fewer than four processors it
# is left out unless VUDI_RELEASE_TESTS=1: it compiles the tree a second
# time, for tests the one sanitizer build has already run, and two
# processors spend as long on that as on the whole sanitizer build.
RELEASE_BUILD=${VUDI_RELEASE_BUILD:-build/release-ci}
release_log="$RELEASE_BUILD/release-run.log"
release_wanted=1
[ "$JOBS" -lt 4 ] && release_wanted=${VUDI_RELEASE_TESTS:-0}
[ "${VUDI_NO_RELEASE_TESTS:-0}" = 1 ] && release_wanted=0
if [ "$release_wanted" = 1 ]; then
  mkdir -p "$RELEASE_BUILD"
  setsid ./scripts/release-program-tests.sh "$RELEASE_BUILD" "$JOBS" >"$release_log" 2>&1 &
  release_pid=$!
fi
release_started=$SECONDS

# Without the release step (fewer than four processors) the Windows step's
# cross build and wine tests run beside the tests instead, at a lower
# priority: the program tests leave two processors idle about a third of
# the time, which is about what the Windows step needs.
windows_log=build/windows-run.log
if [ "$release_wanted" != 1 ]; then
  mkdir -p build
  JOBS=$JOBS setsid nice -n 10 ./scripts/run-windows-tests.sh >"$windows_log" 2>&1 &
  windows_pid=$!
fi

# Where there are more than four processors, one ctest slot a processor, and
# an entry that keeps a processor busy (a fuzz run, a unit-test shard)
# counts as two (its PROCESSORS, set when configuring): the release step
# builds and runs its own tests beside these, and the program tests' waits
# are bounded by the programs' own timers, which a machine run past its
# processors stretches. On four or fewer, two slots a processor, and a busy
# entry takes one (cmake/VudiTargets.cmake): the program tests, which on two
# cores kept them busy a third of the time, run two to a processor, and the
# unit-test shards, which keep about half a processor busy, beside them.
if [ "$JOBS" -gt 4 ]; then
  SLOTS=$JOBS
else
  SLOTS=$((JOBS * 2))
fi
step test "running every test and each fuzz target's short run (ctest, $SLOTS slots on $JOBS processors)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest_status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$SLOTS" --timeout 600 || ctest_status=$?
log="$BUILD/Testing/Temporary/LastTest.log"
# LeakSanitizer's own tracer crashes now and then when a many-threaded
# program ends ("LeakSanitizer has encountered a fatal error"), after every
# test in it passed and before any leak was looked for. Only when that is all
# that failed are those entries run once more; any other failure stands.
# The entries that failed, each with what its output showed: "tracer" when
# LeakSanitizer's own tracer crashed and nothing else failed in it.
failed_entries() {
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3; tracer = 0; real = 0 }
    /LeakSanitizer has encountered a fatal error/ { tracer = 1 }
    /^\[  FAILED  \]|ERROR: (AddressSanitizer|LeakSanitizer: detected)|runtime error:/ { real = 1 }
    /^Test Failed\./ { print name, (tracer && !real) ? "tracer" : "failed" }' "$1"
}
if [ "$ctest_status" -ne 0 ] && [ -f "$log" ] &&
  ! failed_entries "$log" | grep -q ' failed$' && failed_entries "$log" | grep -q ' tracer$'; then
  echo "ctest: LeakSanitizer's tracer crashed after the tests of these entries passed; running them once more:"
  failed_entries "$log" | sed 's/^/  /'
  cp "$log" "$BUILD/Testing/Temporary/FirstRun.log"
  ctest_status=0
  ctest --test-dir "$BUILD" --output-on-failure --rerun-failed --timeout 600 || ctest_status=$?
  cat "$BUILD/Testing/Temporary/FirstRun.log" >>"$log"
fi
# The ten slowest tests and the ten slowest ctest entries of the run, so that a
# change that costs minutes shows in the next one: GoogleTest's own time of
# each test (its longest where a test ran twice), ctest's of each entry.
slowest_tests() {
  [ -f "$log" ] || return 0
  echo
  echo "The ten slowest tests (seconds):"
  awk '/^\[ +(OK|FAILED) +\] .* \([0-9]+ ms\)$/ {
      ms = $(NF - 1); sub(/^\(/, "", ms)
      name = $0; sub(/^\[[^]]*\] /, "", name); sub(/(,| \().*$/, "", name)
      if (!(name in longest) || ms + 0 > longest[name]) longest[name] = ms + 0 }
    END { for (name in longest) printf "%9.1f  %s\n", longest[name] / 1000, name }' "$log" |
    sort -rn | awk 'NR <= 10'
  echo "The ten slowest ctest entries (seconds):"
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
    /^Test time = / { printf "%9.1f  %s\n", $4, name }' "$log" | sort -rn | awk 'NR <= 10'
}

# A failing shard prints thousands of lines above; the failures themselves are
# repeated here, at the end, where a log cut to its last lines still has them.
if [ "$ctest_status" -ne 0 ]; then
  echo "What failed, from $BUILD/Testing/Temporary/LastTest.log:"
  grep -E -A5 ': Failure$|ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' \
    "$BUILD/Testing/Temporary/LastTest.log" | cut -c1-300 | tail -n 40 || true
  grep -E '^\[  FAILED  \] [A-Za-z]' "$BUILD/Testing/Temporary/LastTest.log" | sort -u || true
  slowest_tests
  exit "$ctest_status"
fi
# What each fuzz target's short run reached: the edges it covered and how
# often each of the target's accept paths was taken (a run that misses one
# fails above).
awk '/ Testing: fuzz_/ { sub(/.* Testing: /, ""); print } /DONE +cov:|^reached: / { print "  " $0 }' \
  "$BUILD/Testing/Temporary/LastTest.log"
slowest_tests

step release "the program tests on the release build, started beside the tests above"
release_status=0
if [ -z "$release_pid" ]; then
  if [ "${VUDI_NO_RELEASE_TESTS:-0}" = 1 ]; then
    echo "left out (VUDI_NO_RELEASE_TESTS=1)"
  else
    echo "left out on $JOBS processors (VUDI_RELEASE_TESTS=1 runs it)"
  fi
else
  wait "$release_pid" || release_status=$?
  release_pid=
fi
echo "release build and its program tests took $((SECONDS - release_started)) s from their start"
if [ "$release_status" -ne 0 ]; then
  echo "the release build's program tests failed ($release_log):" >&2
  grep -E -A5 ': Failure$|^\[  FAILED  \] [A-Za-z]|warning:|error:' "$release_log" | cut -c1-300 |
    tail -n 60 >&2 || true
  exit "$release_status"
fi
[ -f "$release_log" ] && grep -E 'tests passed|tests failed' "$release_log" || true

# The Windows shell libraries: their own cross build (x86-64 and i686) and
# test program under wine, apart from the program's build.
if [ -n "$windows_pid" ]; then
  step windows "the Windows shell libraries' cross build and their tests under wine, started beside the tests above"
  windows_status=0
  wait "$windows_pid" || windows_status=$?
  windows_pid=
  cat "$windows_log"
  echo "the Windows step took $((SECONDS - release_started)) s from its start"
  [ "$windows_status" -eq 0 ] || exit "$windows_status"
else
  step windows "cross-building the Windows shell libraries and running their tests under wine"
  JOBS=$JOBS ./scripts/run-windows-tests.sh
fi

summary

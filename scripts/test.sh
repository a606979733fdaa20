#!/usr/bin/env bash
# Installs what is missing, checks the formatting of every C++ file and the
# names of the parameters, runs the
# fuzz targets for a few seconds each, then
# builds the test configuration (AddressSanitizer and UBSan) and runs every test
# through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
JOBS=$(nproc)
# Every C++ file as clang-format makes it, and every parameter named by the
# one rule of .clang-tidy, before anything is built.
./scripts/check-format.sh
./scripts/check-naming.sh
# The test programs use a precompiled header; ccache caches their files only
# when it may ignore the header's macros and time stamps.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"

# Fuzz targets: clang and libFuzzer, instrumented libraries.
FUZZ_BUILD=${VUDI_FUZZ_BUILD:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVUDI_FUZZ=ON -DVUDI_TESTS=OFF >/dev/null
cmake --build "$FUZZ_BUILD" -j "$JOBS"
ctest --test-dir "$FUZZ_BUILD" --output-on-failure -j "$JOBS"
# What each short run reached: the edges it covered and how often each of the
# target's accept paths was taken (a run that misses one fails above).
awk '/ Testing: fuzz_/ { sub(/.* Testing: /, ""); print } /DONE +cov:|^reached: / { print "  " $0 }' \
  "$FUZZ_BUILD/Testing/Temporary/LastTest.log"

BUILD=${VUDI_TEST_BUILD:-build/test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVUDI_SANITIZE=ON -DVUDI_TESTS=ON \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600

#!/bin/bash
# Runs every fuzz target of a fuzz build for a set time, several side by side,
# and prints per target how long it ran, its inputs a second, the coverage it
# reached and what it found. Each run starts from the target's seeds and its
# own corpus of earlier runs (kept under the output folder) and stops at the
# first finding, which stays in the target's folder with its log.
#
#   fuzz/run-all.sh [-t minutes] [-j parallel] [-b build] [-o output] [target...]
#
# Defaults: 10 minutes a target, as many at once as the machine has cores,
# the build in build/dev (configured with -DVUDI_FUZZ=ON), output in
# <build>/fuzz-runs. Targets are named without "fuzz_" (merge_fuzz); none
# named: all of them. Every run holds to 512 MB of memory and no single
# allocation above 256 MB: an input that makes a parser hold more is a
# finding. AddressSanitizer keeps 64 MB of freed memory in quarantine instead
# of its default 256 MB, so that the limit measures the parser, not the
# quarantine.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
minutes=10
jobs=$(nproc)
build="$source_dir/build/dev"
output=""
while getopts "t:j:b:o:h" option; do
  case $option in
    t) minutes=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    o) output=$OPTARG ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
output=${output:-$build/fuzz-runs}
mkdir -p "$output"
output=$(cd "$output" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/fuzz/fuzz_*_fuzz; do
    [ -x "$program" ] && targets+=("$(basename "$program" | sed 's/^fuzz_//')")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-all: no fuzz targets in $build/fuzz (configure with -DVUDI_FUZZ=ON)" >&2
  exit 2
fi

run_one() {
  local target=$1
  local program="$build/fuzz/fuzz_$target"
  local folder="$output/$target"
  local seeds="$source_dir/fuzz/seeds/$target"
  mkdir -p "$folder/corpus"
  rm -f "$folder"/crash-* "$folder"/leak-* "$folder"/timeout-* "$folder"/oom-*
  local args=(-max_total_time=$(echo "$minutes * 60 / 1" | bc) -rss_limit_mb=512 -malloc_limit_mb=256
              -timeout=30 -print_final_stats=1 -artifact_prefix="$folder/")
  [ -f "$source_dir/fuzz/$target.dict" ] && args+=(-dict="$source_dir/fuzz/$target.dict")
  # As the short runs do: no input is cut shorter than a seed.
  local max_len=4096
  if [ -d "$seeds" ]; then
    local largest
    largest=$(find "$seeds" -type f -printf '%s\n' | sort -n | tail -1)
    [ -n "$largest" ] && [ "$largest" -gt "$max_len" ] && max_len=$largest
  fi
  args+=(-max_len=$max_len)
  local start=$SECONDS
  ASAN_OPTIONS=quarantine_size_mb=64:${ASAN_OPTIONS:-} \
    "$program" "${args[@]}" "$folder/corpus" $( [ -d "$seeds" ] && echo "$seeds" ) \
    > "$folder/log" 2>&1 || true
  echo $((SECONDS - start)) > "$folder/seconds"
}
export -f run_one
export build output minutes source_dir

echo "run-all: ${#targets[@]} targets, $minutes min each, $jobs at once, output in $output"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

printf '%-28s %7s %9s %8s %8s %6s  %s\n' target minutes exec/s cov ft rss_mb findings
for target in "${targets[@]}"; do
  folder="$output/$target"
  log="$folder/log"
  seconds=$(cat "$folder/seconds" 2>/dev/null || echo 0)
  execs=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  rss=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  # The last status line that names coverage.
  status=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(echo "$status" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*' || true)
  ft=$(echo "$status" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*' || true)
  findings=$(cd "$folder" && ls crash-* leak-* timeout-* oom-* 2>/dev/null | tr '\n' ' ' || true)
  if [ -z "$findings" ] && grep -q 'ERROR: libFuzzer\|ERROR: AddressSanitizer\|ERROR: LeakSanitizer' "$log"; then
    findings="see log"
  fi
  printf '%-28s %7.1f %9s %8s %8s %6s  %s\n' "$target" "$(echo "$seconds / 60" | bc -l)" \
    "${execs:--}" "${cov:--}" "${ft:--}" "${rss:--}" "${findings:-none}"
done

#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from what clang-format makes of
# it (.clang-format at the root); generated tables (.inc) are left as made.
# Formatting a file: clang-format -i <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cc' '*.h' '*.c' '*.cpp' \
  | xargs -0 -r -n 50 -P "$(nproc)" clang-format --dry-run -Werror

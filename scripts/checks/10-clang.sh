#!/usr/bin/env bash
# Builds the project but its benchmarks with clang++-14 (-Wall -Wextra, warnings as
# errors, as with g++) and runs every test.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.bash"
dir=$build_root/clang

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" -DCMAKE_CXX_COMPILER=clang++-14 -DVED_BUILD_BENCH=OFF \
  >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300

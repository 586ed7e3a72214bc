#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build and one under AddressSanitizer and UndefinedBehaviorSanitizer (a leak
# fails the run). Further checks live in scripts/checks/, run in name order.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

"$root/scripts/install-deps.sh"

build_and_test() {  # DIR CMAKE-ARGS...
  local dir=$1; shift
  echo "== build $dir"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== test $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

build_and_test build/release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build_and_test build/asan -DVED_SANITIZE=ON -DVED_BUILD_BENCH=OFF

for check in "$root"/scripts/checks/*.sh; do
  [[ -e "$check" ]] || continue
  echo "== check $(basename "$check")"
  bash "$check"
done
echo "all tests passed"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: a normal
# build and one under AddressSanitizer and UndefinedBehaviorSanitizer (a leak
# fails the run), and compiles the Release and Debug build types without
# running them. Every build treats warnings as errors (VED_WERROR). Further
# checks live in scripts/checks/, run in name order.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

"$root/scripts/install-deps.sh"

build() {  # DIR BUILD-TYPE CMAKE-ARGS...
  local dir=$1 type=$2; shift 2
  echo "== build $dir ($type) at ${SECONDS}s"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DVED_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build_and_test() {  # DIR CMAKE-ARGS...
  local dir=$1; shift
  build "$dir" RelWithDebInfo "$@"
  echo "== test $dir at ${SECONDS}s"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

build_and_test build/release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  build_and_test build/asan -DVED_SANITIZE=ON -DVED_BUILD_BENCH=OFF
# The other build types, compiled only (the benchmarks are built once, above): Release at -O3 with Debian's
# hardening flags in the environment, as a package build sets them, and
# Debug at -O0.
(
  eval "$(dpkg-buildflags --export=sh)"
  # CMake reads CFLAGS and CXXFLAGS but not CPPFLAGS; a package build joins them.
  export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  build build/release-o3 Release -DVED_BUILD_BENCH=OFF
)
build build/debug Debug -DVED_BUILD_BENCH=OFF

for check in "$root"/scripts/checks/*.sh; do
  [[ -e "$check" ]] || continue
  echo "== check $(basename "$check") at ${SECONDS}s"
  bash "$check"
done
echo "all tests passed in ${SECONDS}s"

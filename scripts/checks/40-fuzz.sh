#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer with leak checks,
# UndefinedBehaviorSanitizer) and runs each on its seed corpus for a bounded
# time. Fails when any target crashes, leaks, times out or breaks one of its
# invariant checks; the input that did it is kept under the build folder.
#
#   FUZZ_SECONDS  time per target (default 20)
#   FUZZ_JOBS     targets run at once (default: the number of cores)
#   FUZZ_TARGETS  names to run (default: every target built)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.bash"
dir=$build_root/fuzz
seconds=${FUZZ_SECONDS:-20}
parallel=${FUZZ_JOBS:-$jobs}

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVED_BUILD_FUZZ=ON -DVED_BUILD_TESTS=OFF -DVED_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target ved_fuzz_all -j "$jobs"

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for exe in "$dir"/fuzz/*_fuzz; do targets+=("$(basename "$exe" _fuzz)"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$dir/artifacts
mkdir -p "$artifacts"

# Targets that read the same kind of text share a dictionary.
dictionary() {
  case $1 in
    soap | displayinfo) echo "$root/fuzz/dict/soap.dict" ;;
    sql | server | change) echo "$root/fuzz/dict/sql.dict" ;;
  esac
}

run_target() {  # NAME
  local name=$1 corpus=$root/fuzz/corpus/$1
  local out=$work/$name
  mkdir -p "$out/corpus"
  if [[ ! -d $corpus ]]; then
    echo "no seed corpus $corpus" >"$out/log"
    echo 1 >"$out/rc"
    return
  fi
  local args=(-max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
  local dict
  dict=$(dictionary "$name")
  [[ -n $dict ]] && args+=(-dict="$dict")
  # New inputs go to a scratch folder; the checked-in seeds stay as they are.
  local rc=0
  timeout --kill-after=10 $((seconds * 3 + 60)) "$dir/fuzz/${name}_fuzz" "${args[@]}" \
    "$out/corpus" "$corpus" >"$out/log" 2>&1 || rc=$?
  echo "$rc" >"$out/rc"
}

running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
total=0
for name in "${targets[@]}"; do
  rc=$(cat "$work/$name/rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name/log" | tail -1)
  runs=${runs:-0}
  total=$((total + runs))
  if [[ $rc != 0 ]]; then
    failed=1
    echo "fuzz $name: FAILED (exit $rc) after $runs executions"
    grep -E -A30 'ERROR:|invariant broken|runtime error' "$work/$name/log" | head -60 || tail -40 "$work/$name/log"
    ls "$artifacts"/"$name"-* 2>/dev/null | sed 's/^/  input kept: /' || true
  else
    echo "fuzz $name: $runs executions in ${seconds}s, no failure"
  fi
done
echo "fuzz: ${#targets[@]} targets, $total executions, ${seconds}s each"
exit "$failed"

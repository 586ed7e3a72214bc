#!/usr/bin/env bash
# Static analysis of the project's own sources: clang-tidy with the checked-in
# .clang-tidy, on every .cpp file that the build compiles outside tests/
# (their compile commands come from a clang configuration of the whole
# project, fuzz targets included), and cppcheck with
# scripts/cppcheck-suppressions.txt. Any finding fails the check.
#
# Test sources are left out: they are mostly GoogleTest macro expansions,
# which both tools misread, and they would more than double the time.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.bash"
dir=$build_root/lint
sources=(module host family terminal moncli monserver soap fuzz bench)

tidy=$(command -v clang-tidy-14 || command -v clang-tidy)

# Configuring is enough: compile_commands.json is written then.
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVED_BUILD_FUZZ=ON -DVED_BUILD_TESTS=OFF >/dev/null

mapfile -t files < <(python3 - "$dir/compile_commands.json" "$root" "${sources[@]}" <<'PY'
import json, os, sys
db, root, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] in folders and path.endswith(".cpp") and path not in seen:
        seen.add(path)
        print(path)
PY
)
echo "clang-tidy: ${#files[@]} files"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export tidy dir out
status=0
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -I{} bash -c '
  log=$out/$(echo "{}" | tr / _).log
  "$tidy" -p "$dir" --quiet "{}" >"$log" 2>&1 || { echo "{}" >>"$out/failed"; }
' || true
if [[ -s $out/failed ]]; then
  status=1
  # A finding in a header comes once for every file that includes it.
  while read -r file; do
    grep -E ': (warning|error): ' "$out/$(echo "$file" | tr / _).log" || cat "$out/$(echo "$file" | tr / _).log"
  done <"$out/failed" | sed 's/\x1b\[[0-9;]*m//g' | sort -u
  echo "clang-tidy: findings in $(wc -l <"$out/failed") files"
else
  echo "clang-tidy: clean"
fi

existing=()
for folder in "${sources[@]}"; do [[ -d $root/$folder ]] && existing+=("$root/$folder"); done
if cppcheck --enable=warning,performance,portability --std=c++20 --language=c++ \
    --inline-suppr --suppressions-list="$root/scripts/cppcheck-suppressions.txt" \
    --error-exitcode=1 -q -j "$jobs" -I "$root" \
    --template='{file}:{line}: {severity} ({id}): {message}' "${existing[@]}"; then
  echo "cppcheck: clean"
else
  echo "cppcheck: findings above"
  status=1
fi
exit "$status"

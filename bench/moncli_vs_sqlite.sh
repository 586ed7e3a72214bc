#!/usr/bin/env bash
# The regression guard of moncli's start: in-process `moncli vieweventdest`
# of one ID and of all 1,000 IDs on a database of 1,000 destinations with
# eight hosts each, side by side in one run with the sqlite3 shell printing
# the same rows (bench/pairs.py: the two take turns, ratio pair by pair).
# Fails (exit 1) when moncli takes more than 1.25 times the shell's time for
# one ID or 1.2 times for 1,000, or its peak memory reaches 16 MiB.
# `--version` against `sqlite3 DB "select 1"` is shown beside them, and OLD
# names another build tree whose moncli is then held against this one.
# The `floor` line times bench/floor_host.cpp, the least any host of the
# command interface does for the one-ID view, against the shell, and
# `one-vs-floor` moncli against it: what moncli's own work costs.
#
# The same two views are also timed with a variant of moncli whose modules,
# transport and moncli each carry a private copy of the C++ runtime, built
# here in BUILD-private-runtime and never installed: two runtimes in one
# process are a fault (host and modules share standard types), so that
# variant only shows what the shared runtime costs at start.
# PRIVATE_RUNTIME=0 leaves it out.
#
#   bash bench/moncli_vs_sqlite.sh                 (RUNS=31 by default)
#   BUILD=build/release RUNS=61 bash bench/moncli_vs_sqlite.sh
#   OLD=/tmp/old/build bash bench/moncli_vs_sqlite.sh
#
# The limits hold on a quiet machine; under the load of parallel builds the
# ratios move by a tenth, so this runs on its own, not in .ci/run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
runs=${RUNS:-31}
. "$root/bench/benchdb.sh"

private=${PRIVATE_RUNTIME:-1}
private_build="$build-private-runtime"
if [[ -z ${NO_BUILD:-} ]]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${JOBS:-6}" --target moncli monserver floor_host >/dev/null
  if [[ $private == 1 ]]; then
    # As the modules were once linked: the runtime's archives in each file,
    # kept out of its exports, the sections nothing uses dropped.
    flags="-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--exclude-libs,ALL"
    cmake -S "$root" -B "$private_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVED_BUILD_TESTS=OFF \
      -DVED_BUILD_BENCH=OFF "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" \
      "-DCMAKE_MODULE_LINKER_FLAGS=$flags" >/dev/null
    cmake --build "$private_build" -j "${JOBS:-6}" --target moncli >/dev/null
  fi
fi
moncli="$build/bin/moncli"
private_moncli="$private_build/bin/moncli"
if [[ $private == 1 && ! -x $private_moncli ]]; then
  echo "no private-runtime variant at $private_moncli (build it, or PRIVATE_RUNTIME=0)" >&2
  exit 1
fi

# A file that the linker has just written is held in the page cache
# otherwise than one read back from disk, as an installed binary is: two
# builds of the same source differed by 3 to 5 % in whole-command time
# until both were dropped from the cache and read again. Each build's
# moncli, modules and transport are therefore written back and dropped
# first, and read again by the untimed first runs.
drop_from_cache() {  # BUILD-DIR...
  local dir files=()
  for dir in "$@"; do
    files+=("$dir/bin/moncli" "$dir"/modules/*.so "$dir"/lib/*.so)
    [[ -x $dir/bench/floor_host ]] && files+=("$dir/bench/floor_host")
  done
  python3 - "${files[@]}" <<'PY'
import os, sys
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
}
dropped=("$build")
[[ $private == 1 ]] && dropped+=("$private_build")
[[ -n ${OLD:-} ]] && dropped+=("$OLD")
drop_from_cache "${dropped[@]}"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
db="$tmp/bench.db"
make_bench_db "$build/monserver/monserver" "$db"

ids=$(seq -s ' ' 0 999)
# The shell cannot take the module's chain of 1,000 ORs (its expression depth
# stops at 1,000), so it gets the same IDs as an IN list.
list=$(seq -s , 0 999)
select="SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER"
view() { echo "$1 --config /dev/null --db $db vieweventdest -i $2"; }
shell() { echo "sqlite3 -readonly -box $db '$select WHERE ID IN ($1)'"; }

# Each prints every row asked for: moncli two header lines, the shell four box lines.
for n in 1 1000; do
  m=$(eval "$(view "$moncli" "$([[ $n == 1 ]] && echo 7 || echo "$ids")")" | wc -l)
  s=$(eval "$(shell "$([[ $n == 1 ]] && echo 7 || echo "$list")")" | wc -l)
  if ((m - 2 != n || s - 4 != n)); then
    echo "rows printed for $n IDs: moncli $((m - 2)), sqlite3 $((s - 4))" >&2
    exit 1
  fi
done
floor="$build/bench/floor_host $db $build/modules/vieweventdest.so 7"
pairs=(one "$(view "$moncli" 7)" "$(shell 7)"
       all "$(view "$moncli" "$ids")" "$(shell "$list")"
       version "$moncli --version" "sqlite3 $db 'select 1'"
       floor "$floor" "$(shell 7)"
       one-vs-floor "$(view "$moncli" 7)" "$floor")
if [[ $private == 1 ]]; then
  m=$(eval "$(view "$private_moncli" "$ids")" | wc -l)
  if ((m - 2 != 1000)); then
    echo "rows printed for 1000 IDs by the private-runtime variant: $((m - 2))" >&2
    exit 1
  fi
  pairs+=(one-private "$(view "$private_moncli" 7)" "$(shell 7)"
          all-private "$(view "$private_moncli" "$ids")" "$(shell "$list")")
fi
if [[ -n ${OLD:-} ]]; then
  # The same rows, but for the type label (older message files may word it otherwise).
  csv() { $1 --config /dev/null --format csv --db "$db" vieweventdest -i $2 | cut -d, -f1,2,4-; }
  if ! cmp -s <(csv "$moncli" "$ids") <(csv "$OLD/bin/moncli" "$ids"); then
    echo "old moncli prints other rows" >&2
    exit 1
  fi
  pairs+=(one-vs-old "$(view "$moncli" 7)" "$(view "$OLD/bin/moncli" 7)"
          all-vs-old "$(view "$moncli" "$ids")" "$(view "$OLD/bin/moncli" "$ids")")
fi

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs pairs each"
printf '\n%-11s %10s %10s %10s %10s %7s %9s %9s\n' work "A median" "A fastest" "B median" \
  "B fastest" "A/B" "A peak" "B peak"
failed=0
while read -r name am af bm bf ratio ap bp; do
  printf '%-11s %8s ms %7s ms %7s ms %7s ms %7s %5d KiB %5d KiB\n' "$name" "$am" "$af" "$bm" "$bf" \
    "$ratio" "$ap" "$bp"
  limit=
  case $name in one) limit=1.25 ;; all) limit=1.2 ;; esac
  if [[ -n $limit ]] && ! awk -v r="$ratio" -v l="$limit" 'BEGIN {exit !(r <= l)}'; then
    echo "  over the limit: $name at $ratio times the shell (at most $limit)"
    failed=1
  fi
  if [[ $name != *old ]] && ((ap >= 16384)); then
    echo "  over the limit: peak of $ap KiB (below 16 MiB)"
    failed=1
  fi
done < <(python3 "$root/bench/pairs.py" "$runs" "${pairs[@]}")
echo "(A is moncli; B the sqlite3 shell, or the old moncli in the *-vs-old lines;" \
  "*-private: moncli with a private C++ runtime in each file, never shipped, no limit;" \
  "floor: A is bench/floor_host.cpp, the least any host does; one-vs-floor: B is floor_host)"
exit $failed

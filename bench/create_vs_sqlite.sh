#!/usr/bin/env bash
# In-process `moncli createeventdest` of one destination with eight hosts,
# side by side with the sqlite3 shell inserting the same row into the same
# kind of file (WAL, synchronous=FULL: each commit reaches the disk). Goal:
# moncli's median wall time at most 1.5 times the shell's.
#
#   bash bench/create_vs_sqlite.sh          (RUNS=30 by default)
#   BUILD=build/release RUNS=50 DIR=/var/tmp bash bench/create_vs_sqlite.sh
#
# The files live in DIR (default: the build folder, on the disk the project
# is on), so that fsync costs what it costs there. Between runs the row is
# deleted again, outside the timing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
runs=${RUNS:-30}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target moncli monserver vieweventdest createeventdest >/dev/null
moncli="$build/bin/moncli"
monserver="$build/monserver/monserver"

tmp=$(mktemp -d "${DIR:-$build}/create-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
for name in moncli sqlite; do
  "$monserver" init --db "$tmp/$name.db" --sample >/dev/null 2>&1
  # The editor switches a file to WAL on its first change; the shell's file
  # gets the same mode here, once.
  sqlite3 "$tmp/$name.db" 'PRAGMA journal_mode = WAL' >/dev/null
done

hosts=() host_list=() port_list=()
for j in 1 2 3 4 5 6 7 8; do
  hosts+=("HOST$j=bench$j.example.net:$((7300 + j))")
  host_list+=("bench$j.example.net")
  port_list+=("$((7300 + j))")
done
hl=$(IFS=,; echo "${host_list[*]}")
pl=$(IFS=,; echo "${port_list[*]}")
moncli_cmd=("$moncli" --config /dev/null --db "$tmp/moncli.db" createeventdest -i 700
            -p NAME=EVENTS_BENCH TYPE=T "DESC=Benchmark destination" "${hosts[@]}")
sqlite_cmd=(sqlite3 "$tmp/sqlite.db" "PRAGMA synchronous = FULL; INSERT INTO EVNTSERVER
            (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) VALUES
            (700, 'EVENTS_BENCH', 'T', 'Benchmark destination', '$hl', '$pl', 'N')")
reset() {
  sqlite3 "$tmp/moncli.db" 'DELETE FROM EVNTSERVER WHERE ID = 700'
  sqlite3 "$tmp/sqlite.db" 'DELETE FROM EVNTSERVER WHERE ID = 700'
}

# Both really insert the row.
reset
"${moncli_cmd[@]}" 2>/dev/null
"${sqlite_cmd[@]}"
for name in moncli sqlite; do
  echo "$name: $(sqlite3 "$tmp/$name.db" "SELECT HOSTNAME, PORT FROM EVNTSERVER WHERE ID = 700")"
done

wall() {  # wall time of one run in microseconds
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
m_times=() s_times=()
for ((r = 0; r < runs; r++)); do
  reset
  m_times+=($(wall "${moncli_cmd[@]}"))
  s_times+=($(wall "${sqlite_cmd[@]}"))
done
stats() {  # median and minimum of the arguments
  local sorted=($(printf '%s\n' "$@" | sort -n))
  echo "${sorted[$(($# / 2))]} ${sorted[0]}"
}
read -r m_med m_min < <(stats "${m_times[@]}")
read -r s_med s_min < <(stats "${s_times[@]}")
printf '\n%-8s %12s %12s\n' tool "median ms" "min ms"
printf '%-8s %12.2f %12.2f\n' moncli "$(bc <<<"scale=2; $m_med/1000")" "$(bc <<<"scale=2; $m_min/1000")"
printf '%-8s %12.2f %12.2f\n' sqlite3 "$(bc <<<"scale=2; $s_med/1000")" "$(bc <<<"scale=2; $s_min/1000")"
ratio=$(bc <<<"scale=2; $m_med/$s_med")
echo
echo "ratio of medians: $ratio (goal: at most 1.5)"

#!/usr/bin/env bash
# moncli vieweventdest with all 1,000 IDs on a database of 1,000 destinations
# with eight hosts each, side by side with the sqlite3 shell printing the same
# rows (-box). Goal: moncli no slower than sqlite3, peak memory under 16 MiB.
#
#   bash bench/moncli_vs_sqlite.sh          (RUNS=20 by default)
#   BUILD=build/release RUNS=50 bash bench/moncli_vs_sqlite.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
runs=${RUNS:-20}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target moncli monserver vieweventdest >/dev/null
moncli="$build/bin/moncli"
monserver="$build/monserver/monserver"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
db="$tmp/bench.db"
"$monserver" init --db "$db" >/dev/null 2>&1
sqlite3 "$db" <<'SQL'
WITH RECURSIVE
  n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999),
  h(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM h WHERE j < 8)
INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR)
SELECT i, 'SERVER_' || i, substr('TWM', i % 3 + 1, 1), 'Event destination number ' || i,
       (SELECT group_concat('host' || j || '-' || i || '.example.net', ',') FROM h),
       (SELECT group_concat(5528 + j, ',') FROM h),
       CASE i WHEN 0 THEN 'Y' ELSE 'N' END
FROM n;
SQL

ids=($(seq 0 999))
# The shell cannot take the module's chain of 1,000 ORs (its expression depth
# stops at 1,000), so it gets the same IDs as an IN list.
list=$(IFS=,; echo "${ids[*]}")
sql="SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER WHERE ID IN ($list)"
moncli_cmd=("$moncli" --config /dev/null --db "$db" vieweventdest -i "${ids[@]}")
sqlite_cmd=(sqlite3 -readonly -box "$db" "$sql")

# Both print every row: 1,000 rows plus the header lines.
moncli_rows=$("${moncli_cmd[@]}" | wc -l)
sqlite_rows=$("${sqlite_cmd[@]}" | wc -l)
echo "rows printed: moncli $((moncli_rows - 2)) (+2 header lines), sqlite3 $((sqlite_rows - 4)) (+4 box lines)"

# Wall time of one run in microseconds.
wall() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
# Peak resident memory in KiB, the largest of three runs, and the page
# faults of the last (first touches of memory: on a virtual machine each
# costs microseconds, so they explain much of a difference in time).
peak() {
  local kib faults max=0
  for _ in 1 2 3; do
    /usr/bin/time -f '%M %R' -o "$tmp/rss" "$@" >/dev/null 2>&1
    read -r kib faults < <(tail -1 "$tmp/rss")
    ((kib > max)) && max=$kib
  done
  echo "$max $faults"
}
# The two tools take turns, so that a slow moment of the machine hits both.
m_times=() s_times=()
for ((r = 0; r < runs; r++)); do
  m_times+=($(wall "${moncli_cmd[@]}"))
  s_times+=($(wall "${sqlite_cmd[@]}"))
done
stats() {  # median and minimum of the arguments
  local sorted=($(printf '%s\n' "$@" | sort -n))
  echo "${sorted[$(($# / 2))]} ${sorted[0]}"
}
read -r m_med m_min < <(stats "${m_times[@]}")
read -r s_med s_min < <(stats "${s_times[@]}")
read -r m_peak m_faults < <(peak "${moncli_cmd[@]}")
read -r s_peak s_faults < <(peak "${sqlite_cmd[@]}")
printf '\n%-8s %12s %12s %14s %12s\n' tool "median ms" "min ms" "peak RSS KiB" "page faults"
printf '%-8s %12.1f %12.1f %14d %12d\n' moncli "$(bc <<<"scale=1; $m_med/1000")" \
  "$(bc <<<"scale=1; $m_min/1000")" "$m_peak" "$m_faults"
printf '%-8s %12.1f %12.1f %14d %12d\n' sqlite3 "$(bc <<<"scale=1; $s_med/1000")" \
  "$(bc <<<"scale=1; $s_min/1000")" "$s_peak" "$s_faults"
echo
((m_med <= s_med)) && echo "speed: moncli is no slower than sqlite3" \
  || echo "speed: moncli is slower than sqlite3 (goal missed)"
((m_peak < 16384)) && echo "memory: moncli peak under 16 MiB" \
  || echo "memory: moncli peak of $m_peak KiB is over 16 MiB (goal missed)"

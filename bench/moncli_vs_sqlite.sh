#!/usr/bin/env bash
# moncli vieweventdest with all 1,000 IDs on a database of 1,000 destinations
# with eight hosts each, side by side with the sqlite3 shell printing the same
# rows (-box). Limits: moncli's median wall time at most 1.25 times the
# shell's, peak memory under 16 MiB. OLD names another build tree whose moncli
# takes its turn in the same run, for an old binary against a new one.
#
#   bash bench/moncli_vs_sqlite.sh          (RUNS=20 by default)
#   BUILD=build/release RUNS=50 bash bench/moncli_vs_sqlite.sh
#   OLD=/tmp/old/build RUNS=50 bash bench/moncli_vs_sqlite.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
runs=${RUNS:-20}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target moncli monserver vieweventdest >/dev/null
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
       (SELECT group_concat(7100 + j, ',') FROM h),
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
old_cmd=()
if [[ -n ${OLD:-} ]]; then
  old_cmd=("$OLD/bin/moncli" --config /dev/null --db "$db" vieweventdest -i "${ids[@]}")
fi

# All print every row: 1,000 rows plus the header lines.
moncli_rows=$("${moncli_cmd[@]}" | wc -l)
sqlite_rows=$("${sqlite_cmd[@]}" | wc -l)
echo "rows printed: moncli $((moncli_rows - 2)) (+2 header lines), sqlite3 $((sqlite_rows - 4)) (+4 box lines)"
if ((${#old_cmd[@]})); then
  # The same rows, but for the type label (older message files worded it otherwise).
  csv() { "${@:1:1}" --format csv "${@:2}" | cut -d, -f1,2,4-; }
  if cmp -s <(csv "${moncli_cmd[@]}") <(csv "${old_cmd[@]}"); then
    echo "old moncli: the same rows"
  else
    echo "old moncli prints other rows" >&2
    exit 1
  fi
fi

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
m_times=() s_times=() o_times=()
for ((r = 0; r < runs; r++)); do
  m_times+=($(wall "${moncli_cmd[@]}"))
  s_times+=($(wall "${sqlite_cmd[@]}"))
  if ((${#old_cmd[@]})); then o_times+=($(wall "${old_cmd[@]}")); fi
done
stats() {  # median and minimum of the arguments
  local sorted=($(printf '%s\n' "$@" | sort -n))
  echo "${sorted[$(($# / 2))]} ${sorted[0]}"
}
read -r m_med m_min < <(stats "${m_times[@]}")
read -r s_med s_min < <(stats "${s_times[@]}")
read -r m_peak m_faults < <(peak "${moncli_cmd[@]}")
read -r s_peak s_faults < <(peak "${sqlite_cmd[@]}")
row() {  # tool median-us min-us peak-KiB faults
  printf '%-10s %12.1f %12.1f %14d %12d %8.2f\n' "$1" "$(bc <<<"scale=1; $2/1000")" \
    "$(bc <<<"scale=1; $3/1000")" "$4" "$5" "$(bc <<<"scale=3; $2/$s_med")"
}
printf '\n%-10s %12s %12s %14s %12s %8s\n' tool "median ms" "min ms" "peak RSS KiB" "page faults" "ratio"
row moncli "$m_med" "$m_min" "$m_peak" "$m_faults"
if ((${#old_cmd[@]})); then
  read -r o_med o_min < <(stats "${o_times[@]}")
  read -r o_peak o_faults < <(peak "${old_cmd[@]}")
  row "old moncli" "$o_med" "$o_min" "$o_peak" "$o_faults"
fi
row sqlite3 "$s_med" "$s_min" "$s_peak" "$s_faults"
echo
((m_med * 4 <= s_med * 5)) && echo "speed: moncli within 1.25 times sqlite3" \
  || echo "speed: moncli over 1.25 times sqlite3 (limit missed)"
((m_peak < 16384)) && echo "memory: moncli peak under 16 MiB" \
  || echo "memory: moncli peak of $m_peak KiB is over 16 MiB (limit missed)"

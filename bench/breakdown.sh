#!/usr/bin/env bash
# Where one in-process `moncli vieweventdest -i 7` spends its time, on the
# benchmark database: CPU time and page faults (perf stat), system calls
# (strace -c), the dynamic loader's work (LD_DEBUG=statistics), the
# instructions executed (valgrind --tool=callgrind, which do not depend on
# the machine's load) and the share of the CPU samples in each phase of the
# command (perf record with DWARF call graphs, 100 runs). The sqlite3
# shell's one-row query is shown beside it for the first four.
#
#   bash bench/breakdown.sh [BUILD]        (default build/release)
#   MONCLI=OLD/bin/moncli bash bench/breakdown.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
moncli=${MONCLI:-$build/bin/moncli}
. "$root/bench/benchdb.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
db="$tmp/bench.db"
make_bench_db "$build/monserver/monserver" "$db"
m=("$moncli" --config /dev/null --db "$db" vieweventdest -i 7)
s=(sqlite3 -readonly -box "$db" "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM EVNTSERVER WHERE ID IN (7)")

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for tool in m s; do
  declare -n cmd=$tool
  echo
  echo "== ${cmd[0]##*/}"
  perf stat -r 100 -e task-clock,page-faults,context-switches "${cmd[@]}" 2>&1 >/dev/null |
    awk '/task-clock|page-faults|context-switches|elapsed/ {print "  " $0}'
  strace -c -o "$tmp/strace" "${cmd[@]}" >/dev/null 2>&1
  awk 'NR > 2 && $NF != "total" && NF >= 5 {calls += $4; n++} END {printf "  system calls: %d of %d kinds\n", calls, n}' "$tmp/strace"
  grep -E 'openat|mmap|newfstatat|read |getdents64|socket|connect' "$tmp/strace" |
    awk '{printf "    %-12s %s\n", $NF, $4}'
  LD_DEBUG=statistics "${cmd[@]}" 2>&1 >/dev/null |
    sed -n 's/^ *[0-9]*:[[:space:]]*//p' |
    grep -E 'total startup time|final number of relocations:|number of relative relocations' |
    sort -u | sed 's/^/  /'
  if command -v valgrind >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind" "${cmd[@]}" 2>&1 >/dev/null |
      awk '/Collected/ {printf "  instructions (callgrind): %.2f M\n", $NF / 1e6}'
  fi
done

echo
echo "== phases of moncli (share of its CPU samples, callers included)"
perf record -q -F 5000 -e cpu-clock --call-graph dwarf,32768 -o "$tmp/perf.data" -- \
  sh -c 'for i in $(seq 100); do "$@" >/dev/null; done' sh "${m[@]}" 2>/dev/null
perf report -i "$tmp/perf.data" --comm moncli --children --sort sym -g none 2>/dev/null |
  grep '%' |
  grep -E '\] (moncli::run|moncli::Loader::load(For|Folder)?|moncli::parseCommandLine|moncli::openInProcess|moncli::Session::open|moncli::rightFor|moncli::Catalogs::get|vieweventdest|GetEventID|displayInfo|monserver::Server::open|monserver::runSelect|soap::parsePackedTable|_dl_start|_dl_init|__libc_start_main.*|exit)$' |
  awk '!seen[$4]++ {printf "  %7s  %s\n", $1, $4}'

#!/usr/bin/env bash
# Runs the view command end to end under valgrind's memcheck, on a sample
# database made by `monserver init --sample`: the host tool, the loaded
# module and the in-process server together. Any memory error, and any
# block "definitely" or "indirectly" lost, fails the check; so does an exit
# status other than the one the run should give.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.bash"
dir=$build_root/release  # the normal build of scripts/test.sh

if [[ ! -f $dir/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$werror" >/dev/null
fi
cmake --build "$dir" --target moncli monserver vieweventdest listeventdest createeventdest editeventdest \
  deleteeventdest -j "$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/events.db
# No configuration file of the machine or the user takes part.
export HOME=$work MONCLI_DB=$db
unset MONCLI_TRACE MONCLI_TRACE_FILE MONCLI_SERVER MONCLI_FORMAT

memcheck_status=120
memcheck() {  # EXPECTED-STATUS PROGRAM ARGS...
  local expected=$1; shift
  local status=0
  timeout 300 valgrind -q --tool=memcheck --error-exitcode=$memcheck_status --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --track-origins=yes "$@" >"$work/out" 2>"$work/err" || status=$?
  if [[ $status != "$expected" ]]; then
    echo "valgrind: $* gave exit status $status, expected $expected"
    [[ $status == "$memcheck_status" ]] && echo "  (memcheck found errors or leaks)"
    cat "$work/err"
    exit 1
  fi
  echo "valgrind: clean, exit $status: $(basename "$1") ${*:2}"
}

memcheck 0 "$dir/monserver/monserver" init --db "$db" --sample
moncli=$dir/bin/moncli
memcheck 0 "$moncli" vieweventdest -i 0 1 2 5 10
memcheck 11 "$moncli" --format csv vieweventdest --id 0 1 3
memcheck 0 "$moncli" --format json --trace all --trace-file "$work/trace" vieweventdest -i 0 5
memcheck 6 "$moncli" vieweventdest -i 3 4
memcheck 6 "$moncli" vieweventdest -i 1000
memcheck 6 "$moncli" vieweventdest
# The family's other commands: a change of each kind, a refusal, the prompt.
memcheck 0 "$moncli" --format json listeventdest
memcheck 0 "$moncli" createeventdest -i 7 -p NAME=EVENTS_NEW TYPE=T HOST1=n1.example.net:7301 \
  HOST2=n2.example.net DEFAULT=Y
memcheck 5 "$moncli" createeventdest -i 7 -p NAME=EVENTS_NEW TYPE=T HOST1=n1.example.net:7301
memcheck 0 "$moncli" editeventdest -i 7 -p HOST2= "DESC=changed; 'quoted'"
memcheck 4 "$moncli" deleteeventdest -i 7 </dev/null
memcheck 11 "$moncli" deleteeventdest -i 7 8 --force

#!/usr/bin/env bash
# `monserver serve` answering the view query over loopback HTTP, against a
# plain libmicrohttpd responder (bench/wire/plain_responder.cpp) that serves
# the same answer bytes from memory with the same event loops. wrk drives
# both with 32 connections, the two taking turns, for the 1,000-ID answer and
# the one-ID answer. Goal: monserver at least half the responder's rate for
# the 1,000-ID answer (the script says so; it does not fail).
#
#   bash bench/serve_vs_plain.sh           (ROUNDS=3 of SECONDS=5 each)
#   MONSERVER=OLD/monserver/monserver bash bench/serve_vs_plain.sh
#   BEFORE=OLD/monserver/monserver bash bench/serve_vs_plain.sh
#       also that server, in turn with the other two, for a before/after
#       in one run
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
rounds=${ROUNDS:-3}
seconds=${SECONDS_EACH:-5}
clients=${CLIENTS:-32}
. "$root/bench/benchdb.sh"
. "$root/bench/serving.sh"

if [[ -z ${NO_BUILD:-} ]]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${JOBS:-8}" --target monserver plain_responder >/dev/null
fi
monserver=${MONSERVER:-$build/monserver/monserver}
responder="$build/bench/wire/plain_responder"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
make_bench_db "$monserver" "$tmp/bench.db"
"$monserver" add-user --db "$tmp/bench.db" bench --may-view --token-file "$tmp/token" >/dev/null 2>&1
token=$(cat "$tmp/token")

start_server "$tmp/monserver.out" "$monserver" serve --db "$tmp/bench.db" --listen 127.0.0.1:0 --quiet
served=$address served_pid=$pid
before=
if [[ -n ${BEFORE:-} ]]; then
  start_server "$tmp/before.out" "$BEFORE" serve --db "$tmp/bench.db" --listen 127.0.0.1:0 --quiet
  before=$address before_pid=$pid
fi

for n in 1000 1; do
  "$responder" request "$n" >"$tmp/request-$n.xml"
  curl -sS --fail -o "$tmp/answer-$n.xml" --data-binary "@$tmp/request-$n.xml" \
    -H 'Content-Type: text/xml; charset=utf-8' -H "Authorization: Bearer $token" "http://$served/"
  wrk_post "$tmp/post-$n.lua" "$tmp/request-$n.xml" "$token"
done
start_server "$tmp/plain-1000.out" "$responder" serve "$tmp/answer-1000.xml" 4
plain1000=$address
start_server "$tmp/plain-1.out" "$responder" serve "$tmp/answer-1.xml" 4
plain1=$address
echo "answers: 1,000 IDs $(wc -c <"$tmp/answer-1000.xml") bytes, one ID $(wc -c <"$tmp/answer-1.xml") bytes"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ -n $before ]]; then
  printf '\n%-8s %-6s %12s %12s %12s %8s %8s\n' answer round "monserver/s" "before/s" "responder/s" ratio before
else
  printf '\n%-8s %-6s %14s %14s %8s\n' answer round "monserver/s" "responder/s" ratio
fi
for n in 1000 1; do
  plain=$plain1000
  [[ $n == 1 ]] && plain=$plain1
  ratios=()
  befores=()
  for ((r = 1; r <= rounds; r++)); do
    m=$(wrk_rate "http://$served/" "$tmp/post-$n.lua" "$clients" "$seconds")
    [[ -n $before ]] && b=$(wrk_rate "http://$before/" "$tmp/post-$n.lua" "$clients" "$seconds")
    p=$(wrk_rate "http://$plain/" "$tmp/post-$n.lua" "$clients" "$seconds")
    ratio=$(awk -v m="$m" -v p="$p" 'BEGIN {printf "%.3f", m / p}')
    ratios+=("$ratio")
    if [[ -n $before ]]; then
      was=$(awk -v m="$b" -v p="$p" 'BEGIN {printf "%.3f", m / p}')
      befores+=("$was")
      printf '%-8s %-6s %12d %12d %12d %8.3f %8.3f\n' "$n IDs" "$r" "$m" "$b" "$p" "$ratio" "$was"
    else
      printf '%-8s %-6s %14d %14d %8.3f\n' "$n IDs" "$r" "$m" "$p" "$ratio"
    fi
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
  printf '%s: median ratio %.3f' "$n IDs" "$median"
  [[ -n $before ]] && printf ', before %.3f' "$(printf '%s\n' "${befores[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")"
  printf '\n'
  if [[ $n == 1000 ]]; then
    if awk -v r="$median" 'BEGIN {exit !(r >= 0.5)}'; then
      echo "goal met: at least 0.5 of the responder's rate"
    else
      echo "goal missed: under 0.5 of the responder's rate"
    fi
  fi
done
peak() { awk '/^VmHWM:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status"; }
echo "peak memory: monserver $(peak "$served_pid")${before:+, before $(peak "$before_pid")}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

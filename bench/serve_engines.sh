#!/usr/bin/env bash
# `monserver serve` over PostgreSQL against `monserver serve` over SQLite
# and against the plain libmicrohttpd responder (bench/wire/plain_responder),
# the same 1,000-ID view answer, wrk with 32 connections, the three taking
# turns; then a change's time on each engine (one client sending the same
# UPDATE, each one a write transaction with its audit row). The PostgreSQL
# cluster is a throwaway one (tests/monserver/pgcluster.sh), on a Unix
# socket, with its default durable settings (fsync on).
#
#   bash bench/serve_engines.sh            (ROUNDS=3 of SECONDS_EACH=5)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$root/build/release}
rounds=${ROUNDS:-3}
seconds=${SECONDS_EACH:-5}
clients=${CLIENTS:-32}
cluster="$root/tests/monserver/pgcluster.sh"
. "$root/bench/benchdb.sh"
. "$root/bench/serving.sh"

if [[ -z ${NO_BUILD:-} ]]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${JOBS:-8}" --target monserver plain_responder >/dev/null
fi
monserver=${MONSERVER:-$build/monserver/monserver}
responder="$build/bench/wire/plain_responder"
"$cluster" bindir >/dev/null || { echo "PostgreSQL is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$cluster" stop "$tmp/pg" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
make_bench_db "$monserver" "$tmp/bench.db"
"$monserver" add-user --db "$tmp/bench.db" bench --may-view --token-file "$tmp/token" >/dev/null 2>&1
"$monserver" grant --db "$tmp/bench.db" bench --edit >/dev/null 2>&1
token=$(cat "$tmp/token")
"$cluster" init "$tmp/template" >/dev/null
# Durable as a production cluster is: the test template turns fsync off.
sed -i '/^fsync = off$/d;/^synchronous_commit = off$/d;/^full_page_writes = off$/d' "$tmp/template/postgresql.conf"
pg="$("$cluster" start "$tmp/template" "$tmp/pg") dbname=postgres"
"$monserver" copy --from "$tmp/bench.db" --to "$pg" >/dev/null 2>&1

start_server "$tmp/sqlite.out" "$monserver" serve --db "$tmp/bench.db" --listen 127.0.0.1:0 --quiet
sqlite=$address
start_server "$tmp/postgres.out" "$monserver" serve --db "$pg" --listen 127.0.0.1:0 --quiet
postgres=$address postgres_pid=$pid

"$responder" request 1000 >"$tmp/request.xml"
curl -sS --fail -o "$tmp/answer.xml" --data-binary "@$tmp/request.xml" \
  -H 'Content-Type: text/xml; charset=utf-8' -H "Authorization: Bearer $token" "http://$sqlite/"
curl -sS --fail -o "$tmp/answer-pg.xml" --data-binary "@$tmp/request.xml" \
  -H 'Content-Type: text/xml; charset=utf-8' -H "Authorization: Bearer $token" "http://$postgres/"
cmp -s "$tmp/answer.xml" "$tmp/answer-pg.xml" || { echo "the two engines answer differently" >&2; exit 1; }
start_server "$tmp/plain.out" "$responder" serve "$tmp/answer.xml" 4
plain=$address
wrk_post "$tmp/view.lua" "$tmp/request.xml" "$token"
cat >"$tmp/change.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><Query><sql>UPDATE TQCAT.EVNTSERVER SET TEXT = 'benchmarked' WHERE ID = 5</sql></Query></soap:Body></soap:Envelope>
XML
curl -sS --fail -o /dev/null --data-binary "@$tmp/change.xml" \
  -H 'Content-Type: text/xml; charset=utf-8' -H "Authorization: Bearer $token" "http://$postgres/"
wrk_post "$tmp/change.lua" "$tmp/change.xml" "$token"
echo "answer: $(wc -c <"$tmp/answer.xml") bytes, the same from both engines"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '\n%-6s %14s %14s %14s %9s %9s\n' round "postgres/s" "sqlite/s" "responder/s" "pg/sqlite" "pg/resp."
for ((r = 1; r <= rounds; r++)); do
  p=$(wrk_rate "http://$postgres/" "$tmp/view.lua" "$clients" "$seconds")
  s=$(wrk_rate "http://$sqlite/" "$tmp/view.lua" "$clients" "$seconds")
  w=$(wrk_rate "http://$plain/" "$tmp/view.lua" "$clients" "$seconds")
  printf '%-6s %14d %14d %14d %9.3f %9.3f\n' "$r" "$p" "$s" "$w" "$(awk -v a="$p" -v b="$s" 'BEGIN {print a / b}')" \
    "$(awk -v a="$p" -v b="$w" 'BEGIN {print a / b}')"
done
printf '\na change, one client: median latency postgres %s, sqlite %s\n' \
  "$(wrk_median "http://$postgres/" "$tmp/change.lua" 1 "$seconds")" "$(wrk_median "http://$sqlite/" "$tmp/change.lua" 1 "$seconds")"
echo "peak memory: monserver over postgres $(awk '/^VmHWM:/ {printf "%.1f MiB", $2 / 1024}' "/proc/$postgres_pid/status")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

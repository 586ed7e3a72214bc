#!/usr/bin/env bash
# A node dies: a PostgreSQL primary and a synchronous streaming standby
# (pg_basebackup -R, synchronous_standby_names), two `monserver serve`
# processes on a multi-host connection string with
# target_session_attrs=read-write, and a client creating destinations on
# both in turn. The primary is killed (SIGKILL) during the storm and the
# standby promoted. Every create the client was told succeeded must be on
# the new primary; a create it was told failed may be there only when the
# primary died between its commit and the answer (the client cannot know),
# and those are counted. The servers are never restarted; the time from the
# kill until creates succeed again is printed. Skips when PostgreSQL is not
# installed. Needs build/release (scripts/test.sh builds it). CREATES (300),
# KILL_AFTER (100) and STORM_SECONDS (120) shape the storm; KEEP_LOGS=DIR
# keeps the two servers' logs there.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.bash"
. "$root/bench/serving.sh"
build=$build_root/release
monserver=$build/monserver/monserver
cluster=$root/tests/monserver/pgcluster.sh
creates=${CREATES:-300}
kill_after=${KILL_AFTER:-100}

if ! bin=$("$cluster" bindir); then
  echo "failover: skipped, PostgreSQL binaries are absent"
  exit 0
fi
[[ -x $monserver ]] || { echo "failover: $monserver is not built" >&2; exit 1; }

tmp=$(mktemp -d /tmp/monserver-failover-XXXXXX)
chmod 755 "$tmp"
pids=()
as_owner() {
  if ((EUID == 0)); then
    local user=postgres
    getent passwd postgres >/dev/null || user=nobody
    setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- "$@"
  else
    "$@"
  fi
}
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP_LOGS:-} ]] && cp "$tmp"/a.log "$tmp"/b.log "$KEEP_LOGS"/ 2>/dev/null || true
  wait 2>/dev/null || true
  "$cluster" stop "$tmp/primary" >/dev/null 2>&1 || true
  [[ -d $tmp/standby/data ]] && as_owner "$bin/pg_ctl" -D "$tmp/standby/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$cluster" init "$tmp/template" >/dev/null
# Commits wait for the standby's flush: an acknowledged change is on both.
cat >>"$tmp/template/postgresql.conf" <<'EOF'
synchronous_commit = on
synchronous_standby_names = '*'
wal_level = replica
hot_standby = on
EOF
primary_words=$("$cluster" start "$tmp/template" "$tmp/primary")
mkdir -p "$tmp/standby"
((EUID == 0)) && chown "$(stat -c %U "$tmp/primary/data"):" "$tmp/standby"
as_owner "$bin/pg_basebackup" -D "$tmp/standby/data" -R -X stream -h "$tmp/primary" -p 5432 -U monserver >/dev/null
as_owner "$bin/pg_ctl" -D "$tmp/standby/data" -l "$tmp/standby/log" -w -t 30 \
  -o "-k $tmp/standby -c unix_socket_directories=$tmp/standby" start >/dev/null

db="host=$tmp/primary,$tmp/standby port=5432,5432 user=monserver dbname=postgres target_session_attrs=read-write connect_timeout=2"
"$monserver" init --db "$db" >/dev/null 2>&1
"$monserver" add-user --db "$db" storm --may-view --token-file "$tmp/token" >/dev/null 2>&1
"$monserver" grant --db "$db" storm --edit >/dev/null 2>&1
token=$(cat "$tmp/token")

start_server "$tmp/a.log" "$monserver" serve --db "$db" --listen 127.0.0.1:0
a=$address
start_server "$tmp/b.log" "$monserver" serve --db "$db" --listen 127.0.0.1:0
b=$address

create() {  # ID ADDRESS: prints ok or the Fault word
  local body
  body="<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Query><sql>INSERT INTO TQCAT.EVNTSERVER (ID, SRVRNAME, SRVRTYPE, HOSTNAME, PORT) VALUES ($1, 'STORM_$1', 'T', 'h$1.example.net', '7320')</sql></Query></soap:Body></soap:Envelope>"
  local answer
  answer=$(curl -sS -m 5 --data-binary "$body" -H 'Content-Type: text/xml; charset=utf-8' \
    -H "Authorization: Bearer $token" "http://$2/" 2>&1 || true)
  if grep -q '<CHANGED>1</CHANGED>' <<<"$answer"; then echo ok; else
    sed -n 's/.*<faultstring>\([A-Za-z]*\).*/\1/p' <<<"$answer" | head -1 | grep . || echo NoAnswer
  fi
}

acked=() failed=()
killed_at= back_at=
deadline=$((SECONDS + ${STORM_SECONDS:-120}))
for ((id = 1; id <= creates && SECONDS < deadline; id++)); do
  if ((id == kill_after)); then
    kill -KILL "$(head -1 "$tmp/primary/data/postmaster.pid")"
    killed_at=$(date +%s.%N)
    # The failover manager's part: promote the standby.
    as_owner "$bin/pg_ctl" -D "$tmp/standby/data" -w promote >/dev/null
    # With no standby left, commits on the new primary wait for none.
    as_owner "$bin/psql" -q -h "$tmp/standby" -U monserver -d postgres \
      -c "ALTER SYSTEM SET synchronous_standby_names = ''" -c "SELECT pg_reload_conf()" >/dev/null
  fi
  server=$a
  ((id % 2)) && server=$b
  result=$(create "$id" "$server")
  if [[ $result == ok ]]; then
    acked+=("$id")
    [[ -n $killed_at && -z $back_at ]] && back_at=$(date +%s.%N)
  else
    failed+=("$id")
  fi
done

standby_db="host=$tmp/standby port=5432 user=monserver dbname=postgres"
present=$(as_owner "$bin/psql" -At -h "$tmp/standby" -U monserver -d postgres \
  -c "SELECT id FROM evntserver ORDER BY id" | tr '\n' ' ')
lost=0 ghost=0
for id in "${acked[@]}"; do [[ " $present " == *" $id "* ]] || { echo "failover: create $id was acknowledged but is lost" >&2; lost=$((lost + 1)); }; done
for id in "${failed[@]}"; do [[ " $present " == *" $id "* ]] && ghost=$((ghost + 1)); done
echo "failover: ${#acked[@]} creates acknowledged, ${#failed[@]} refused; lost $lost; refused but committed $ghost"
[[ -n $back_at ]] && echo "failover: creates succeed again $(awk -v k="$killed_at" -v b="$back_at" 'BEGIN {printf "%.2f", b - k}') s after the primary was killed (promotion included), no server restarted"
"$monserver" check --db "$standby_db" >/dev/null || { echo "failover: the new primary fails monserver check" >&2; exit 1; }
((lost == 0)) || exit 1
[[ -n $back_at ]] || { echo "failover: no create succeeded after the failover" >&2; exit 1; }
# At most the creates in flight when the primary died can be in doubt.
((ghost <= 2)) || { echo "failover: $ghost refused creates are on the new primary" >&2; exit 1; }

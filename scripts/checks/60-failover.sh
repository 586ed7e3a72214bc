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
#
# Then a server dies: moncli, given both servers' URLs, creates and reads in
# a loop while the first server gets SIGKILL during a create. Every create
# moncli acknowledged must be in the table, none it reported failed may be
# there (one in doubt, exit 79, may be either), and every read must answer,
# those of a second moncli that reads all the while among them.
# CLIENT_CREATES (40) and CLIENT_KILL_AFTER (15) shape that loop.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.bash"
. "$root/bench/serving.sh"
build=$build_root/release
monserver=$build/monserver/monserver
moncli=$build/bin/moncli
cluster=$root/tests/monserver/pgcluster.sh
creates=${CREATES:-300}
kill_after=${KILL_AFTER:-100}

if ! bin=$("$cluster" bindir); then
  echo "failover: skipped, PostgreSQL binaries are absent"
  exit 0
fi
for tool in "$monserver" "$moncli"; do
  [[ -x $tool ]] || { echo "failover: $tool is not built" >&2; exit 1; }
done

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
a=$address a_pid=$pid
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

# A server dies under a client that knows both ------------------------------
client_creates=${CLIENT_CREATES:-40}
client_kill_after=${CLIENT_KILL_AFTER:-15}
client() {  # moncli on both servers, a kept to be killed
  "$moncli" --config /dev/null --server "http://$a/,http://$b/" --token-file "$tmp/token" --timeout 5 "$@" </dev/null
}
# Meanwhile another moncli reads a destination of the storm over and over,
# so that reads are on their way to A when it dies.
probe=${acked[0]}
(
  n=0 bad=0
  while [[ ! -e $tmp/stop ]] && ((n < 2000)); do
    n=$((n + 1))
    if ! client vieweventdest -i "$probe" 2>"$tmp/probe.err" | grep -q "STORM_$probe"; then
      bad=$((bad + 1))
      sed 's/^/failover: concurrent read: /' "$tmp/probe.err" >&2
    fi
  done
  echo "$n $bad" >"$tmp/probe.count"
) &
reader=$!
c_acked=() c_failed=() c_doubt=()
reads=0 read_failures=0 told=0 c_killed_at='' c_back_at=''
for ((n = 1; n <= client_creates; n++)); do
  id=$((500 + n))
  args=(createeventdest -i "$id" -p "NAME=CLIENT_$id" TYPE=T "HOST1=c$id.example.net:7320")
  if ((n == client_kill_after)); then
    # The kill lands while this create is on its way, or just before it.
    client "${args[@]}" >/dev/null 2>"$tmp/create.err" &
    create_pid=$!
    sleep 0.005
    kill -KILL "$a_pid"
    c_killed_at=$(date +%s.%N)
    wait "$a_pid" 2>/dev/null || true
    status=0
    wait "$create_pid" || status=$?
  else
    status=0
    client "${args[@]}" >/dev/null 2>"$tmp/create.err" || status=$?
  fi
  grep -q '^moncli: answered by server ' "$tmp/create.err" && told=$((told + 1))
  case $status in
  0)
    c_acked+=("$id")
    # Back: the first create after the kill, or the one it hit, answered by B.
    if [[ -n $c_killed_at && -z $c_back_at ]] &&
      { ((n > client_kill_after)) || grep -q '^moncli: answered by server ' "$tmp/create.err"; }; then
      c_back_at=$(date +%s.%N)
    fi
    ;;
  79) c_doubt+=("$id") ;;
  *) c_failed+=("$id"); sed 's/^/failover: create: /' "$tmp/create.err" >&2 ;;
  esac
  # A read of the last acknowledged create answers whichever server is up.
  if ((${#c_acked[@]})); then
    reads=$((reads + 1))
    last=${c_acked[-1]}
    if ! client vieweventdest -i "$last" >"$tmp/read.out" 2>"$tmp/read.err" ||
      ! grep -q "CLIENT_$last" "$tmp/read.out"; then
      read_failures=$((read_failures + 1))
      sed 's/^/failover: read: /' "$tmp/read.err" >&2
    fi
  fi
done

touch "$tmp/stop"
wait "$reader"
read -r probe_reads probe_failures <"$tmp/probe.count"
reads=$((reads + probe_reads)) read_failures=$((read_failures + probe_failures))
present=$(as_owner "$bin/psql" -At -h "$tmp/standby" -U monserver -d postgres \
  -c "SELECT id FROM evntserver WHERE id > 500 ORDER BY id" | tr '\n' ' ')
c_lost=0 c_ghost=0 c_doubt_made=0
for id in "${c_acked[@]}"; do [[ " $present " == *" $id "* ]] || { echo "failover: moncli's create $id was acknowledged but is lost" >&2; c_lost=$((c_lost + 1)); }; done
for id in "${c_failed[@]}"; do [[ " $present " == *" $id "* ]] && { echo "failover: moncli's create $id was reported failed but is there" >&2; c_ghost=$((c_ghost + 1)); }; done
for id in "${c_doubt[@]}"; do [[ " $present " == *" $id "* ]] && c_doubt_made=$((c_doubt_made + 1)); done
echo "failover: moncli on both servers, the first killed at create $client_kill_after: ${#c_acked[@]} of $client_creates creates acknowledged, ${#c_failed[@]} failed, ${#c_doubt[@]} in doubt ($c_doubt_made of them made); lost $c_lost; failed but made $c_ghost; $told answered by the second server; $reads reads ($probe_reads of them alongside), $read_failures failed"
[[ -n $c_back_at ]] && echo "failover: moncli's creates succeed again $(awk -v k="$c_killed_at" -v b="$c_back_at" 'BEGIN {printf "%.3f", b - k}') s after the server was killed"
((c_lost == 0 && c_ghost == 0)) || exit 1
((read_failures == 0)) || { echo "failover: reads failed while a server was up" >&2; exit 1; }
[[ -n $c_back_at ]] || { echo "failover: no create of moncli's succeeded after the kill" >&2; exit 1; }
((told > 0)) || { echo "failover: moncli never said that the second server answered" >&2; exit 1; }

# shellcheck shell=bash
# Sourced by the scripts that drive `monserver serve` (bench/serve_*.sh,
# scripts/checks/60-failover.sh): a server started in the background, and
# wrk runs that stop the script on any failed request.

# start_server OUT COMMAND...: runs COMMAND in the background with its
# output in OUT, waits up to 5 s for its "listening on ADDRESS" line, and
# sets `address` to ADDRESS and `pid` to the process (also added to `pids`,
# which the caller's clean-up kills). Fails when no such line came.
start_server() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q '^listening on ' "$out" 2>/dev/null && break
    sleep 0.05
  done
  address=$(sed -n 's/^listening on \(.*\)$/\1/p' "$out" | head -1)
  if [[ -z $address ]]; then
    echo "no 'listening on' line from $1:" >&2
    cat "$out" >&2
    return 1
  fi
}

# wrk_post LUA BODY TOKEN: writes a wrk script that POSTs the file BODY as a
# SOAP request with TOKEN as its bearer token.
wrk_post() {
  cat >"$1" <<LUA
wrk.method = "POST"
local f = io.open("$2", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "text/xml; charset=utf-8"
wrk.headers["Authorization"] = "Bearer $3"
LUA
}

# wrk_run URL LUA CONNECTIONS SECONDS [WRK-OPTION...]: one wrk run (at most
# four threads) with its report on standard output; a run with any socket
# error or non-2xx answer prints the report on standard error and fails.
wrk_run() {
  local url=$1 lua=$2 connections=$3 seconds=$4 out
  shift 4
  out=$(wrk -t "$((connections < 4 ? connections : 4))" -c "$connections" -d "${seconds}s" "$@" -s "$lua" "$url")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "failed requests against $url:" >&2
    echo "$out" >&2
    return 1
  fi
  echo "$out"
}

# wrk_rate URL LUA CONNECTIONS SECONDS: the requests per second of one
# wrk_run, a whole number.
wrk_rate() {
  local out
  out=$(wrk_run "$@") || return 1
  awk '/^Requests\/sec:/ {printf "%d", $2}' <<<"$out"
}

# wrk_median URL LUA CONNECTIONS SECONDS: the median latency of one
# wrk_run, as wrk writes it (2.31ms).
wrk_median() {
  local out
  out=$(wrk_run "$@" --latency) || return 1
  awk '$1 == "50%" {print $2}' <<<"$out"
}

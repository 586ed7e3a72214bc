#!/usr/bin/env bash
# Throwaway PostgreSQL clusters for the tests, reached only through a Unix
# socket in their own folder (no TCP port is opened).
#
#   pgcluster.sh bindir                 the folder of initdb and postgres; exit 3 when absent
#   pgcluster.sh init TEMPLATE          initdb into TEMPLATE (once per run)
#   pgcluster.sh start TEMPLATE DIR     a copy of TEMPLATE in DIR/data, started; prints its
#                                       connection words ("host=DIR port=5432 user=monserver")
#   pgcluster.sh stop DIR               stops it (immediate shutdown) and removes DIR
#
# When run as root the cluster belongs to, and runs as, an unprivileged
# user: postgres when the package made one, else nobody.
set -euo pipefail

bindir() {
  local dir
  for dir in "${MONSERVER_PG_BINDIR:-}" "$(pg_config --bindir 2>/dev/null || true)" /usr/lib/postgresql/*/bin; do
    [[ -n "$dir" && -x "$dir/initdb" && -x "$dir/postgres" && -x "$dir/pg_ctl" ]] && { echo "$dir"; return 0; }
  done
  return 3
}

owner() {
  if ((EUID != 0)); then id -un; elif getent passwd postgres >/dev/null; then echo postgres; else echo nobody; fi
}

# Runs a command as the cluster's owner.
as_owner() {
  if ((EUID == 0)); then setpriv --reuid="$(owner)" --regid="$(id -g "$(owner)")" --init-groups -- "$@"; else "$@"; fi
}

cmd=${1:-}
case "$cmd" in
bindir) bindir ;;
init)
  bin=$(bindir) || { echo "pgcluster: PostgreSQL binaries are absent" >&2; exit 3; }
  template=$2
  rm -rf "$template"
  mkdir -p "$template"
  ((EUID == 0)) && chown "$(owner):" "$template"
  as_owner "$bin/initdb" -D "$template" -U monserver --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
    --no-sync >"$template.log" 2>&1 || { cat "$template.log" >&2; exit 1; }
  # Fast and quiet for tests: no fsync (the data is thrown away), sockets
  # only in the cluster's folder, no TCP.
  cat >>"$template/postgresql.conf" <<'EOF'
fsync = off
synchronous_commit = off
full_page_writes = off
listen_addresses = ''
max_connections = 200
shared_buffers = 16MB
logging_collector = off
EOF
  ;;
start)
  bin=$(bindir) || exit 3
  template=$2 dir=$3
  mkdir -p "$dir"
  ((EUID == 0)) && chown "$(owner):" "$dir"
  as_owner cp -a "$template" "$dir/data"
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 30 \
    -o "-k $dir -c unix_socket_directories=$dir" start >/dev/null ||
    { cat "$dir/log" >&2; exit 1; }
  echo "host=$dir port=5432 user=monserver"
  ;;
stop)
  bin=$(bindir) || exit 3
  dir=$2
  [[ -d "$dir/data" ]] && as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
  ;;
*)
  echo "usage: pgcluster.sh bindir | init TEMPLATE | start TEMPLATE DIR | stop DIR" >&2
  exit 2
  ;;
esac

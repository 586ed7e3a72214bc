#!/usr/bin/env bash
# moncli and monserver start without the PostgreSQL client library (it and
# the libraries it needs cost millions of instructions at each start) and
# open it only when a PostgreSQL store is reached.
#   no_libpq.sh MONSERVER FILE...
set -euo pipefail
monserver=$1
status=0
for file in "$@"; do
  if readelf -d "$file" | grep -E 'NEEDED.*libpq' >/dev/null; then
    echo "$file needs libpq at start" >&2
    status=1
  fi
done
# The library is still found when a PostgreSQL store is named: the refusal
# of a closed loopback port is libpq's own.
out=$("$monserver" init --db "postgresql://127.0.0.1:1/none" 2>&1) && status=1
if [[ $out != *"connection to server at \"127.0.0.1\", port 1 failed"* ]]; then
  echo "monserver did not reach PostgreSQL through libpq: $out" >&2
  status=1
fi
exit $status

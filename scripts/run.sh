#!/usr/bin/env bash
# The one command for a first look: installs what is missing, builds moncli,
# the module and the server side, creates a sample event-server database on
# first use, and shows event destinations as a table.
#
#   bash scripts/run.sh            show the sample destinations 0 1 2 5 10 11 20
#   bash scripts/run.sh 5 12 999   show these IDs instead
#
# MONCLI_DB chooses the database (default: ~/.local/share/moncli/eventservers.db).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/release"

"$root/scripts/install-deps.sh"

echo "== building moncli in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target moncli monserver vieweventdest >/dev/null

data="${XDG_DATA_HOME:-$HOME/.local/share}"
db="${MONCLI_DB:-$data/moncli/eventservers.db}"
if [[ ! -e "$db" ]]; then
  mkdir -p "$(dirname "$db")"
  "$build/monserver/monserver" init --db "$db" --sample >/dev/null
  echo "== created a sample event-server database at $db (you may view it)"
fi

ids=("$@")
((${#ids[@]})) || ids=(0 1 2 5 10 11 20)
echo "== moncli --db $db vieweventdest -i ${ids[*]}"
exec "$build/bin/moncli" --db "$db" vieweventdest -i "${ids[@]}"

#!/usr/bin/env bash
# Hostile peers and careless operators against monserver serve, on loopback:
# each trial bounded in time, about 1.5 minutes in all; the table goes to
# docs/figures.md. Not run in CI.
#
#   bash bench/hostile/run.sh [MONSERVER]        # default build/release/monserver/monserver
#   bash bench/hostile/run.sh MONSERVER --only slow --quick
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
monserver=${1:-$root/build/release/monserver/monserver}
shift || true
command -v slowhttptest > /dev/null || { echo "slowhttptest is missing: apt-get install slowhttptest" >&2; exit 1; }
[ -x "$monserver" ] || { echo "no monserver at $monserver" >&2; exit 1; }
echo "monserver: $monserver"
echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
/usr/bin/python3 "$here/trials.py" --monserver "$monserver" "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Runs the README's examples as a new user would, in order: a scratch HOME
# and working folder, no MONCLI_* or XDG_* settings, the built moncli and
# monserver first on PATH, and the sample database where moncli looks by
# default (what scripts/run.sh creates on first use).
#
#   examples.sh README MONCLI MONSERVER
#
# An example block is a fenced code block whose opening fence follows a line
# <!-- example --> (an HTML comment, so the README shows nothing of it). Each
# block runs in bash with -euo pipefail: every command in it must succeed.
# A line that starts "monserver serve" is started in the background and
# waited for until it listens; the server's address 127.0.0.1:8470 is
# replaced by a free port, so that a busy 8470 cannot fail the run. A
# prompt is answered Y.
set -euo pipefail

readme=$(realpath "$1")
moncli=$(realpath "$2")
monserver=$(realpath "$3")

work=$(mktemp -d /tmp/readme-examples-XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The blocks, one file each, numbered in README order.
awk -v out="$work/block" '
  /^[[:space:]]*<!--[[:space:]]*example[[:space:]]*-->[[:space:]]*$/ { armed = NR; next }
  armed && !inside {
    if ($0 !~ /^[[:space:]]*```/) {
      printf "README line %d: <!-- example --> is not followed by a code block\n", armed > "/dev/stderr"
      failed = 1; exit 1
    }
    inside = 1; n++; file = sprintf("%s%02d.sh", out, n)
    printf "# README line %d\n", NR > file
    next
  }
  inside && /^[[:space:]]*```[[:space:]]*$/ { inside = 0; armed = 0; close(file); next }
  inside { print > file }
  END {
    if (failed) exit 1
    if (inside) { print "README: an example block is not closed" > "/dev/stderr"; exit 1 }
    if (n == 0) { print "README: no example blocks (<!-- example -->) found" > "/dev/stderr"; exit 1 }
  }
' "$readme"

# A port that nobody listens on, below the range the kernel hands out to
# outgoing connections (whose ends linger in TIME_WAIT).
port=
for candidate in $(shuf -i 10000-32000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[[ -n $port ]] || { echo "no free port found" >&2; exit 1; }

mkdir -p "$work/home" "$work/bin" "$work/cwd"
ln -s "$moncli" "$work/bin/moncli"
ln -s "$monserver" "$work/bin/monserver"
for name in $(compgen -e); do
  case $name in MONCLI_* | XDG_*) unset "$name" ;; esac
done
export HOME="$work/home" PATH="$work/bin:$PATH"
cd "$work/cwd"

# The sample database at moncli's default place, as scripts/run.sh makes it.
db=$(moncli --help | sed -n 's/^ *--db [A-Z]*=\([^ ]*\).*/\1/p')
[[ -n $db ]] || { echo "moncli --help names no default database" >&2; exit 1; }
mkdir -p "$(dirname "$db")"
monserver init --db "$db" --sample >/dev/null

# monserver serve, in the background until it listens.
cat > "$work/serve.bash" <<'SERVE'
serve_in_background() {
  "$@" > "$SERVE_OUT" 2>&1 &
  echo $! > "$SERVE_PID"
  for _ in $(seq 100); do
    grep -q '^listening on' "$SERVE_OUT" && return 0
    kill -0 "$(cat "$SERVE_PID")" 2>/dev/null || { cat "$SERVE_OUT" >&2; return 1; }
    sleep 0.1
  done
  echo "monserver serve did not start listening" >&2
  return 1
}
SERVE
export SERVE_OUT="$work/serve.out" SERVE_PID="$work/serve.pid"

for block in "$work"/block*.sh; do
  script="$work/run-$(basename "$block")"
  {
    echo "source '$work/serve.bash'"
    sed -e "s/127\.0\.0\.1:8470/127.0.0.1:$port/g" \
        -e 's/^\([[:space:]]*\)monserver serve /\1serve_in_background monserver serve /' "$block"
  } > "$script"
  echo "== $(head -1 "$block" | sed 's/^# //')"
  status=0
  bash -euo pipefail -x "$script" < <(yes Y) || status=$?
  if [[ -s $SERVE_PID ]]; then server_pid=$(cat "$SERVE_PID"); fi
  if ((status != 0)); then
    echo "FAILED (exit $status): the example block at $(head -1 "$block" | sed 's/^# //')" >&2
    exit 1
  fi
done
echo "every example block ran"

#!/usr/bin/env bash
# Runs the README's examples as a new user would, in order: a scratch HOME
# and working folder, no MONCLI_* or XDG_* settings, the built moncli and
# monserver first on PATH, and first scripts/run.sh (its build steps left
# out), which makes the sample database where moncli looks by default.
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

db=$(moncli --help | sed -n 's/^ *--db [A-Z]*=\([^ ]*\).*/\1/p')
[[ -n $db ]] || { echo "moncli --help names no default database" >&2; exit 1; }

# The README's first command, scripts/run.sh, with its build steps left out
# (the tools are built): a copy of it in a scratch tree whose install-deps.sh
# and cmake do nothing and whose build folder holds the built tools. On first
# use it makes the sample database at moncli's default place and shows it.
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/release/bin" "$tree/build/release/monserver" "$work/stubs"
cp "$(dirname "$readme")/scripts/run.sh" "$tree/scripts/run.sh"
printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' > "$work/stubs/cmake"
chmod +x "$tree/scripts/install-deps.sh" "$work/stubs/cmake"
ln -s "$moncli" "$tree/build/release/bin/moncli"
ln -s "$monserver" "$tree/build/release/monserver/monserver"
echo "== scripts/run.sh on first use"
if ! PATH="$work/stubs:$PATH" bash "$tree/scripts/run.sh" > "$work/run.out" 2>&1; then
  cat "$work/run.out" >&2
  echo "FAILED: scripts/run.sh on first use" >&2
  exit 1
fi
[[ -f $db ]] || { echo "FAILED: scripts/run.sh made no database at moncli's default $db" >&2; exit 1; }
grep -q '^Server ID' "$work/run.out" || { cat "$work/run.out" >&2; echo "FAILED: scripts/run.sh showed no table" >&2; exit 1; }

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

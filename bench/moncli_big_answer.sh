#!/usr/bin/env bash
# Peak memory of moncli for a hostile answer: a server (a small Python
# stand-in on loopback) that answers the view query with just under 64 MiB
# of empty rows (SIZE_MIB sets another size). Each moncli given is run three
# times; the largest peak counts.
#
#   bash bench/moncli_big_answer.sh                       (this tree's build)
#   bash bench/moncli_big_answer.sh /tmp/old/build/bin/moncli build/release/bin/moncli
#   SHAPE=short bash bench/moncli_big_answer.sh           (rows of <ID/> elements)
#   SHAPE=bare bash bench/moncli_big_answer.sh            (rows without values: <row/>)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
shape=${SHAPE:-full}
mib=${SIZE_MIB:-64}
tools=("$@")
((${#tools[@]})) || tools=("${BUILD:-$root/build/release}/bin/moncli")

tmp=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

python3 - "$shape" "$mib" >"$tmp/port" 2>"$tmp/server.log" <<'PY' &
import http.server, socketserver, sys

COLUMNS = ["ID", "SRVRNAME", "SRVRTYPE", "TEXT", "HOSTNAME", "PORT", "DFLTSRVR"]
HEAD = ("<?xml version='1.0'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/"
        "envelope/'><soap:Body>")
TAIL = "</soap:Body></soap:Envelope>"

def envelope(body):
    return (HEAD + body + TAIL).encode()

if sys.argv[1] == "bare":
    row = "<row/>"
elif sys.argv[1] == "short":
    row = "<row>" + "".join("<%s/>" % c for c in COLUMNS) + "</row>"
else:
    row = "<row>" + "".join("<%s></%s>" % (c, c) for c in COLUMNS) + "</row>"
start = "<QueryResponse xmlns='urn:moncli:eventserver'>"
end = "</QueryResponse>"
room = int(sys.argv[2]) * 1024 * 1024 - 4096 - len(HEAD + start + end + TAIL)
BIG = envelope(start + row * (room // len(row)) + end)
ACCESS = envelope("<CheckAccessResponse xmlns='urn:moncli:eventserver'><granted>true"
                  "</granted></CheckAccessResponse>")
IDS = envelope(start + "<row><ID>3</ID></row>" + end)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        request = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if b"CheckAccess" in request:
            body = ACCESS
        elif b"<sql>SELECT ID FROM TQCAT.EVNTSERVER</sql>" in request:
            body = IDS
        else:
            body = BIG
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

with socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler) as server:
    print(server.server_address[1], flush=True)
    server.serve_forever()
PY
server_pid=$!
for _ in $(seq 100); do [[ -s "$tmp/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$tmp/port")/"

printf '%-50s %14s %10s %8s\n' moncli "peak RSS KiB" "wall s" status
for tool in "${tools[@]}"; do
  max=0 wall=0 status=0
  for _ in 1 2 3; do
    set +e
    /usr/bin/time -f '%M %e %x' -o "$tmp/rss" "$tool" --config /dev/null --server "$url" \
      --timeout 120 vieweventdest -i 3 >/dev/null 2>"$tmp/err"
    set -e
    read -r kib wall status < <(tail -1 "$tmp/rss")
    ((kib > max)) && max=$kib
  done
  printf '%-50s %14d %10s %8s\n' "$tool" "$max" "$wall" "$status"
done

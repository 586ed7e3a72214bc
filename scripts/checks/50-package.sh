#!/usr/bin/env bash
# The Debian packages: builds them (scripts/package.sh, where lintian must
# find no error and no warning), installs them with dpkg on this machine,
# runs the installed tools (in-process and over HTTP on loopback), checks the
# service unit offline with systemd-analyze (verify silent, each hardening
# check passed but those a network server needs, exposure at most 1.2), runs
# the service as its own user under the unit's restrictions (the unit
# itself where systemd is PID 1) over HTTP and HTTPS, rotates a token as
# root into root's own token file, removes monserver and
# checks that its database stays, then purges them and checks that nothing
# is left but the system user, which Debian keeps. The socket unit (socket
# activation, not enabled by the package) hands the service its listening
# socket: by systemd where it is PID 1, else by systemd-socket-activate.
# Needs root: it installs packages.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.bash"

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: the package check installs packages and needs root"
    exit 0
fi
packages=(moncli monserver vieweventdest-dev)
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
        echo "SKIP: $p is installed on this machine already; the check would replace it"
        exit 0
    fi
done

bash "$root/scripts/package.sh"
out=$root/build/packages
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)

work=$(mktemp -d)
server=""
cleanup() {
    [[ -n $server ]] && kill "$server" 2>/dev/null
    [[ -n ${dropin:-} ]] && rm -rf "$dropin" && systemctl daemon-reload
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work" /var/backups/monserver /tmp/tls-check-*
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What exists before, so that what the packages leave can be told apart.
leftovers() {
    find /etc /lib /usr /var -xdev \( -name '*moncli*' -o -name '*monserver*' -o -name 'vieweventdest*' \) \
        -not -path '/var/lib/dpkg/info/*' 2>/dev/null | sort
}
leftovers > "$work/before"

echo "== dpkg -i"
dpkg -i "$out/moncli_${version}_"*.deb "$out/monserver_${version}_"*.deb \
    "$out/vieweventdest-dev_${version}_all.deb" > "$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log"
    fail "dpkg -i failed"
}

echo "== the installed tools"
[[ $(/usr/bin/moncli --version | head -n 1) == "moncli $version" ]] || fail "moncli --version"
# Every installed module, and only those, in the build record list.
installed_modules=$(ls /usr/lib/*/moncli/modules/*.so | sort)
listed_modules=$(/usr/bin/moncli --version | sed -n 's|^  file \(/usr/lib/.*/moncli/modules/.*\.so\)$|\1|p' | sort)
[[ -n "$installed_modules" && "$installed_modules" == "$listed_modules" &&
   "$installed_modules" == *"/vieweventdest.so"* ]] ||
    fail "moncli --version does not list the installed modules: $listed_modules"
[[ $(/usr/bin/monserver --version | head -n 1) == "monserver $version" ]] || fail "monserver --version"
[[ -f /usr/include/vieweventdest.h ]] || fail "no /usr/include/vieweventdest.h"
getent passwd monserver > "$work/user" || fail "no system user monserver"
IFS=: read -r _ _ uid _ _ home shell < "$work/user"
((uid < 1000)) && [[ $home == /var/lib/monserver && $shell == */nologin ]] ||
    fail "monserver is not a system user with home /var/lib/monserver: $(cat "$work/user")"
grep -qx /etc/default/monserver /var/lib/dpkg/info/monserver.conffiles || fail "/etc/default/monserver is no conffile"

export HOME=$work
unset MONCLI_DB MONCLI_SERVER MONCLI_TOKEN_FILE MONCLI_TRACE MONCLI_TRACE_FILE MONCLI_FORMAT
db=$work/events.db
monserver init --db "$db" --sample 2>/dev/null
moncli --db "$db" --format csv vieweventdest -i 0 > "$work/view" 2>/dev/null || fail "moncli vieweventdest in-process"
[[ $(wc -l < "$work/view") -eq 2 ]] || fail "moncli vieweventdest did not show one row"
# init made the user running it a user; rotate-token gives it a token.
(umask 077; monserver rotate-token --db "$db" "$(id -un)" > "$work/token" 2>/dev/null)
monserver serve --db "$db" --listen 127.0.0.1:0 --quiet > "$work/serve" 2>"$work/serve.err" &
server=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/serve" && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$work/serve")
[[ -n $address ]] || fail "monserver serve did not start: $(cat "$work/serve.err")"
timeout 20 moncli --server "http://$address/" --token-file "$work/token" listeventdest > /dev/null 2>&1 ||
    fail "moncli listeventdest over HTTP (the installed plugin)"
kill -TERM "$server"
wait "$server" || fail "monserver serve did not stop cleanly on SIGTERM"
server=""

echo "== the service unit"
unit=/lib/systemd/system/monserver.service
# systemd-analyze verify also opens the unit's manual page; where dpkg
# leaves manual pages out (path-exclude), it cannot.
man_option=()
if [[ ! -e /usr/share/man/man8/monserver.8.gz ]] || ! command -v man >/dev/null; then
    echo "note: no manual pages on this machine, verify skips Documentation="
    man_option=(--man=no)
fi
verify=$(systemd-analyze verify "${man_option[@]}" "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify is not silent: $verify"
# verify read the page through man, which may have kept a formatted copy.
grep -q '^/var/cache/man/' "$work/before" || rm -f /var/cache/man/cat8/monserver.8*
security=$(systemd-analyze security --offline=true "$unit" 2>&1)
exposure=$(sed -n 's/.*Overall exposure level for monserver.service: \([0-9.]*\).*/\1/p' <<< "$security")
[[ -n $exposure ]] || fail "systemd-analyze security gave no exposure level: $security"
# Every check passes but these: a network server has sockets, the network,
# the host's root and the system calls of a service; /dev/rtc comes with
# PrivateDevices. One directive weakened (ProtectSystem=full for strict)
# moves the overall figure by less than its rounding, so each is named.
open_checks=$(sed -n 's/^✗ \([^ ]*\) .*/\1/p' <<< "$security" | sort)
expected_open=$(printf '%s\n' 'DeviceAllow=' 'IPAddressDeny=' 'PrivateNetwork=' 'RestrictAddressFamilies=~AF_(INET|INET6)' \
    'RestrictAddressFamilies=~AF_UNIX' 'RootDirectory=/RootImage=' 'SystemCallFilter=~@resources' | sort)
[[ $open_checks == "$expected_open" ]] ||
    fail "the unit's hardening changed; checks not passed: $(comm -23 <(echo "$open_checks") <(echo "$expected_open") | tr '\n' ' ')"
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.2) }' || fail "exposure $exposure is above 1.2"
# A stop waits for --grace: the grace of the default file and the unit is
# well inside TimeoutStopSec.
grace=$(sed -n 's/^Environment=MONSERVER_GRACE=//p' "$unit")
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
grep -q -- '--grace ${MONSERVER_GRACE}' "$unit" && ((grace + 10 <= stop)) ||
    fail "TimeoutStopSec ($stop) does not leave room for --grace ($grace)"

echo "== the socket unit"
socket_unit=/lib/systemd/system/monserver.socket
verify=$(systemd-analyze verify "${man_option[@]}" "$socket_unit" 2>&1) || fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify of the socket is not silent: $verify"
grep -q '^/var/cache/man/' "$work/before" || rm -f /var/cache/man/cat8/monserver.8*
# One listening TCP socket where the service would listen itself, and an
# option the administrator takes: the package enables and starts nothing.
[[ $(grep -c '^Listen' "$socket_unit") == 1 &&
   $(sed -n 's/^ListenStream=//p' "$socket_unit") == $(sed -n 's/^Environment=MONSERVER_LISTEN=//p' "$unit") ]] ||
    fail "the socket unit does not listen where the service does: $(grep '^Listen' "$socket_unit")"
[[ -z $(find /etc/systemd/system -name monserver.socket 2>/dev/null) ]] || fail "the package enabled monserver.socket"
grep -q 'After=.*monserver.socket' "$unit" || fail "the service does not start after its socket"

# What systemd would do, by hand: the state folder as StateDirectory= makes
# it, then the unit's own start under its restrictions, as far as they can
# be had without systemd as PID 1: the service user and group with no
# supplementary group, no capability in any set and no way to gain one,
# UMask 0077, the unit's environment and /etc/default/monserver, and
# ExecStartPre (which makes the first database) before ExecStart.
install -d -o monserver -g monserver -m 0750 /var/lib/monserver
exec_line() { sed -n "s/^$1=//p" "$unit"; }
# ExecStartPre's shell text, and ExecStart as sh would run it: systemd
# splits $VAR on blanks and keeps ${VAR} whole, as sh does for "${VAR}".
first_start=$(exec_line ExecStartPre | sed "s/^\/bin\/sh -c '\(.*\)'$/\1/" | sed 's/\$\$/$/g')
start=$(exec_line ExecStart | sed 's/\${\([A-Z_]*\)}/"${\1}"/g')
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit"; grep -E '^[A-Z_]+=' /etc/default/monserver || true)
sandbox=(setpriv --reuid=monserver --regid=monserver --clear-groups --inh-caps=-all --ambient-caps=-all
    --bounding-set=-all --no-new-privs --)
# Runs a shell text as the service would, NAME=VALUE arguments added to the
# unit's environment.
as_service() {
    local text=$1
    shift
    (umask 077 && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${unit_env[@]}" "$@" "${sandbox[@]}" /bin/sh -c "$text")
}
# Runs ExecStartPre, then ExecStart in the background with MONSERVER_LISTEN
# 127.0.0.1:0 and MONSERVER_OPTIONS $1, and waits for "listening on";
# $address is where it listens.
start_by_hand() {
    as_service "$first_start" || fail "ExecStartPre failed"
    (umask 077 && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${unit_env[@]}" MONSERVER_LISTEN=127.0.0.1:0 \
        "MONSERVER_OPTIONS=$1" "${sandbox[@]}" /bin/sh -c "exec $start") > "$work/serve" 2> "$work/serve.err" &
    server=$!
    for _ in $(seq 100); do grep -q '^listening on' "$work/serve" && break; sleep 0.1; done
    address=$(sed -n 's/^listening on //p' "$work/serve")
    [[ -n $address ]] || fail "the service did not start as monserver: $(cat "$work/serve.err")"
    local status=/proc/$server/status
    [[ $(awk '/^Uid:/ { print $2 }' "$status") == $(id -u monserver) && $(awk '/^Gid:/ { print $2 }' "$status") == \
        $(id -g monserver) && $(awk '/^CapEff:|^CapPrm:|^CapBnd:/ { print $2 }' "$status" | sort -u) == \
        0000000000000000 && $(awk '/^NoNewPrivs:/ { print $2 }' "$status") == 1 ]] ||
        fail "the service is not monserver without capabilities: $(grep -E '^(Uid|Gid|Cap|NoNew)' "$status")"
}
stop_by_hand() {
    kill -TERM "$server"
    wait "$server" || fail "the service did not stop cleanly on SIGTERM: $(cat "$work/serve.err")"
    server=""
}

# The first start's database, made by the service user; root administers it
# as its owner, at the packaged path.
as_service "$first_start"
[[ $(stat -c %U /var/lib/monserver/events.db) == monserver ]] || fail "the first start made no database"
unset MONSERVER_DB
(umask 077 && monserver add-user alice --may-view --may-edit > "$work/alice") 2> "$work/as-owner" || fail "add-user: $(cat "$work/as-owner")"
grep -q "acting as monserver" "$work/as-owner" || fail "add-user did not act as monserver: $(cat "$work/as-owner")"

# A certificate for 127.0.0.1 and its key, readable by monserver alone.
tls=$work/tls
install -d -m 0755 "$tls"
chmod 0711 "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$tls/key.pem" -out "$tls/cert.pem" 2> "$work/openssl.log" ||
    fail "openssl: $(cat "$work/openssl.log")"
chown monserver:monserver "$tls/key.pem"
chmod 0600 "$tls/key.pem"

# Health, a view and a change against the running service; $1 is the
# scheme. Each change is its own (ID 40 over HTTP, 41 over HTTPS).
exercise() {
    local scheme=$1 id=$2 base="$1://$address"
    local tls_options=(--server "$base/" --token-file "$work/alice")
    [[ $scheme == https ]] && tls_options+=(--ca-file "$tls/cert.pem")
    [[ $(curl -sS --max-time 10 --cacert "$tls/cert.pem" "$base/healthz") == ok ]] ||
        fail "$scheme: /healthz of the service: $(cat "$work/serve.err")"
    timeout 20 moncli "${tls_options[@]}" createeventdest -i "$id" -p NAME="CHECK_$id" TYPE=T \
        HOST1=check.example.net:7330 > "$work/change" 2>&1 || fail "$scheme: a change: $(cat "$work/change")"
    timeout 20 moncli "${tls_options[@]}" --format csv vieweventdest -i "$id" > "$work/view" 2>&1 ||
        fail "$scheme: a view: $(cat "$work/view")"
    grep -q "CHECK_$id" "$work/view" || fail "$scheme: the view does not show the change: $(cat "$work/view")"
}

if [[ $(cat /proc/1/comm) == systemd ]] && systemctl is-system-running > /dev/null 2>&1; then
    echo "== the service unit, started by systemd"
    # A drop-in for the check's port and TLS files, gone with the check.
    dropin=/run/systemd/system/monserver.service.d
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    for run in http https; do
        mkdir -p "$dropin"
        options=""
        [[ $run == https ]] && options="--tls-cert $tls/cert.pem --tls-key $tls/key.pem"
        printf '[Service]\nEnvironment=MONSERVER_LISTEN=127.0.0.1:%s\nEnvironment="MONSERVER_OPTIONS=%s"\n' \
            "$port" "$options" > "$dropin/check.conf"
        # ProtectHome= and PrivateTmp= hide the check's folder from the
        # service: the TLS files go where it may read them.
        if [[ $run == https ]]; then
            install -o monserver -g monserver -m 0600 "$tls/key.pem" /var/lib/monserver/check-key.pem
            install -o monserver -g monserver -m 0644 "$tls/cert.pem" /var/lib/monserver/check-cert.pem
            sed -i "s|$tls/key.pem|/var/lib/monserver/check-key.pem|; s|$tls/cert.pem|/var/lib/monserver/check-cert.pem|" \
                "$dropin/check.conf"
        fi
        systemctl daemon-reload
        systemctl start monserver.service || fail "systemctl start: $(journalctl -u monserver -n 20 --no-pager)"
        address=127.0.0.1:$port
        for _ in $(seq 50); do curl -s -k "$run://$address/healthz" > /dev/null && break; sleep 0.1; done
        [[ $(systemctl show -p User --value monserver) == monserver ]] || fail "the unit does not run as monserver"
        id=40
        [[ $run == https ]] && id=41
        exercise "$run" "$id"
        systemctl stop monserver.service
        rm -rf "$dropin" /var/lib/monserver/check-*.pem
        systemctl daemon-reload
    done
    echo "== the service started by its socket"
    socket_dropin=/run/systemd/system/monserver.socket.d
    dropin=$socket_dropin
    mkdir -p "$socket_dropin"
    printf '[Socket]\nListenStream=\nListenStream=127.0.0.1:%s\n' "$port" > "$socket_dropin/check.conf"
    systemctl daemon-reload
    systemctl start monserver.socket || fail "systemctl start monserver.socket"
    address=127.0.0.1:$port
    exercise http 42
    systemctl is-active --quiet monserver.service || fail "the first connection did not start the service"
    systemctl stop monserver.service monserver.socket
    rm -rf "$socket_dropin"
    systemctl daemon-reload
else
    echo "== the service as monserver, no capabilities, no new privileges (no systemd as PID 1)"
    start_by_hand ""
    exercise http 40
    stop_by_hand
    echo "== the same over TLS"
    start_by_hand "--tls-cert $tls/cert.pem --tls-key $tls/key.pem"
    exercise https 41
    stop_by_hand
    echo "== the service on a socket handed over (systemd-socket-activate for the socket unit)"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    setenv=()
    for variable in PATH=/usr/sbin:/usr/bin:/sbin:/bin "${unit_env[@]}"; do setenv+=(-E "$variable"); done
    (umask 077 && exec systemd-socket-activate -l "127.0.0.1:$port" \
        --fdname="$(sed -n 's/^FileDescriptorName=//p' "$socket_unit")" "${setenv[@]}" \
        "${sandbox[@]}" /bin/sh -c "exec $start") > "$work/serve" 2> "$work/serve.err" &
    server=$!
    address=127.0.0.1:$port
    for _ in $(seq 50); do curl -s "http://$address/healthz" > /dev/null && break; sleep 0.1; done
    exercise http 42
    grep -q 'the service manager handed over' "$work/serve.err" ||
        fail "the service did not serve the socket handed over: $(cat "$work/serve.err")"
    stop_by_hand
fi

monserver backup --to /var/lib/monserver/copy.db 2> "$work/as-owner" || fail "backup: $(cat "$work/as-owner")"
[[ $(monserver check) == "/var/lib/monserver/events.db: ok" ]] || fail "check of the packaged database"
[[ -z $(find /var/lib/monserver ! -user monserver) ]] ||
    fail "root left files in /var/lib/monserver: $(find /var/lib/monserver ! -user monserver)"

echo "== backups, the audit's names, TLS keys and the documents"
# Backups have a home that purge keeps, the service user's alone.
[[ $(stat -c '%U:%G %a' /var/backups/monserver 2>/dev/null) == "monserver:monserver 700" ]] ||
    fail "/var/backups/monserver is not monserver's with mode 700: $(stat -c '%U:%G %a' /var/backups/monserver 2>&1)"
runuser -u monserver -- monserver backup --to /var/backups/monserver/ 2> "$work/op" ||
    fail "backup as the service user: $(cat "$work/op")"
monserver backup --to /var/backups/monserver/ 2> "$work/op" || fail "backup by root: $(cat "$work/op")"
[[ $(find /var/backups/monserver -name 'events-*.db' -user monserver -perm 600 | wc -l) -eq 2 ]] ||
    fail "the backups in /var/backups/monserver: $(ls -l /var/backups/monserver)"
# Root writes a copy where root may, and to standard output.
monserver backup --to "$work/root-copy.db" 2> "$work/op" || fail "backup into root's folder: $(cat "$work/op")"
[[ $(stat -c '%U %a' "$work/root-copy.db") == "root 600" ]] || fail "root's copy is $(stat -c '%U %a' "$work/root-copy.db")"
monserver backup --to - > "$work/stdout-copy.db" 2> "$work/op" || fail "backup to standard output: $(cat "$work/op")"
for copy in "$work/root-copy.db" "$work/stdout-copy.db"; do
    [[ $(monserver check --db "$copy") == "$copy: ok" ]] || fail "$copy is no sound copy"
    [[ $(sqlite3 "$copy" "SELECT NAME FROM USERS WHERE NAME = 'alice'") == alice ]] || fail "$copy lacks alice"
done
# The audit names root, who ran add-user, not the owner it acted as.
[[ $(monserver audit --user root --format json | grep -c '"command":"add-user"') -eq 1 ]] ||
    fail "the audit does not name root for add-user: $(monserver audit)"

# TLS as Debian keeps keys: root:monserver 0640, served by the service user;
# SIGHUP takes a renewed pair.
tls=$(mktemp -d /tmp/tls-check-XXXXXX)
chmod 755 "$tls"
for name in one two; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=$name" \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$tls/$name.key" -out "$tls/$name.pem" 2>/dev/null
done
cp "$tls/one.pem" "$tls/cert.pem"
install -o root -g monserver -m 0640 "$tls/one.key" "$tls/key.pem"
(umask 077; monserver add-user carol --may-view > "$work/carol.token" 2>/dev/null)
setpriv --reuid monserver --regid monserver --init-groups -- \
    monserver serve --listen 127.0.0.1:0 --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem" \
    > "$work/serve" 2> "$work/serve.err" &
server=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/serve" && break; sleep 0.1; done
address=$(sed -n 's/^listening on //p' "$work/serve")
[[ -n $address ]] || fail "serve with a root:monserver 0640 key: $(cat "$work/serve.err")"
https() { timeout 20 moncli --server "https://$address/" --token-file "$work/carol.token" --ca-file "$tls/$1.pem" \
    listeventdest > /dev/null 2>&1; }
https one || fail "moncli over HTTPS with the first certificate"
cp "$tls/two.pem" "$tls/cert.pem"
install -o root -g monserver -m 0640 "$tls/two.key" "$tls/key.pem"
kill -HUP "$server"
for _ in $(seq 100); do grep -q 'read the TLS certificate and key again' "$work/serve.err" && break; sleep 0.1; done
https two || fail "the renewed certificate is not served after SIGHUP: $(cat "$work/serve.err")"
plain=0
timeout 20 moncli --server "http://$address/" --token-file "$work/carol.token" listeventdest 2> "$work/op" > /dev/null ||
    plain=$?
[[ $plain -eq 76 ]] && grep -q "speaks TLS" "$work/op" || fail "plain HTTP to the TLS port ($plain): $(cat "$work/op")"
# Tokens on the packaged path: root rotates carol's token into a file of
# root's (the command acts as monserver on the database), which moncli run
# by root takes; the old token works for the overlap; users shows both, and
# add-user of an existing user is refused.
monserver rotate-token carol --overlap 10m --token-file "$work/carol.new" 2> "$work/op" ||
    fail "rotate-token by root: $(cat "$work/op")"
[[ $(stat -c '%U %a' "$work/carol.new") == "root 600" ]] ||
    fail "root's token file is $(stat -c '%U %a' "$work/carol.new")"
timeout 20 moncli --server "https://$address/" --token-file "$work/carol.new" --ca-file "$tls/two.pem" \
    listeventdest > /dev/null 2> "$work/op" || fail "moncli with root's rotated token: $(cat "$work/op")"
https two || fail "the old token does not work in its overlap"
[[ $(monserver users 2>/dev/null | grep -c "^carol	view	") -eq 2 ]] || fail "users: $(monserver users 2>&1)"
monserver add-user carol 2> "$work/op" > /dev/null && fail "add-user of an existing user was not refused"
grep -q "rotate-token carol" "$work/op" || fail "add-user of an existing user: $(cat "$work/op")"
[[ -z $(find /var/lib/monserver ! -user monserver) ]] ||
    fail "rotate-token left files in /var/lib/monserver: $(find /var/lib/monserver ! -user monserver)"
kill -TERM "$server"
wait "$server" || fail "monserver serve with TLS did not stop cleanly"
server=""
rm -rf "$tls"

# The documents: the README, monserver(8) on what the service does, no
# subcommand described twice, moncli(1)'s examples running on the sample
# database, the environment file on a database elsewhere.
# Read from the packages, which hold them also where dpkg leaves documents out.
from_deb() { dpkg-deb --fsys-tarfile "$out/$1_${version}_"*.deb | tar -xOf - "$2"; }
# The listing goes to a file: grep -q ending the pipe early would kill
# dpkg-deb with SIGPIPE, which pipefail reports as a failure.
dpkg-deb -c "$out/monserver_${version}_"*.deb > "$work/monserver.contents"
grep -q ' ./usr/share/doc/monserver/README.md' "$work/monserver.contents" ||
    fail "no README in /usr/share/doc/monserver"
{
    page=$(from_deb monserver ./usr/share/man/man8/monserver.8.gz | zcat)
    for topic in /healthz /metrics '"BACKUP AND RESTORE"' 'root:monserver' '"MORE THAN ONE SERVER"' 'fault='; do
        grep -qF -- "$topic" <<<"$page" || fail "monserver(8) says nothing of $topic"
    done
    twice=$(uniq -d <<<"$page" | grep -v '^\.\(TP\|PP\|IP\|br\|fi\|nf\|RS\|RE\)' | grep -v '^$' || true)
    [[ -z $twice ]] || fail "monserver(8) repeats lines: $twice"
    examples=$(from_deb moncli ./usr/share/man/man1/moncli.1.gz | zcat | sed -n '/^\.SH EXAMPLES/,/^\.SH /p' | grep '^moncli ' |
        sed 's/\\-/-/g' | grep -v -- '--server')
    [[ -n $examples ]] || fail "moncli(1) has no examples"
    monserver init --db "$work/sample.db" --sample 2>/dev/null
    while read -r example; do
        # shellcheck disable=SC2086
        MONCLI_DB=$work/sample.db timeout 20 $example < <(yes Y) > "$work/op" 2>&1 ||
            fail "moncli(1)'s example fails on the sample database: $example: $(cat "$work/op")"
    done <<<"$examples"
}
grep -q '^#   ReadWritePaths=' /etc/default/monserver || fail "/etc/default/monserver shows no ReadWritePaths= drop-in"

# Removal is not purging: removing monserver keeps its state (the
# database), which only a purge takes; the purge below checks that.
echo "== dpkg --remove monserver keeps /var/lib/monserver"
dpkg --remove monserver > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --remove monserver failed"; }
[[ $(dpkg-query -W -f='${db:Status-Abbrev}' monserver) == rc* ]] || fail "monserver is not removed with its conffiles kept"
[[ -f /var/lib/monserver/events.db && -f /var/lib/monserver/copy.db ]] ||
    fail "removing monserver (not purging it) deleted its database: $(ls -la /var/lib/monserver 2>&1)"

echo "== dpkg --purge"
dpkg --purge "${packages[@]}" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
# The backups outlive the package; then they go, so that the machine is as it was.
[[ $(find /var/backups/monserver -name 'events-*.db' 2>/dev/null | wc -l) -eq 2 ]] ||
    fail "the purge did not keep the backups in /var/backups/monserver"
grep -q "backups in /var/backups/monserver are kept" "$work/dpkg.log" || fail "the purge does not say it kept the backups"
rm -rf /var/backups/monserver
leftovers > "$work/after"
if ! diff -u "$work/before" "$work/after"; then
    fail "the purge left the files above"
fi
getent passwd monserver > /dev/null || fail "the purge removed the system user (Debian keeps it)"
echo "packages built, lintian clean, installed, run and purged"

#!/usr/bin/env bash
# The Debian packages: builds them (scripts/package.sh, where lintian must
# find no error and no warning), installs them with dpkg on this machine,
# runs the installed tools (in-process and over HTTP on loopback), checks the
# service unit offline with systemd-analyze (verify silent, exposure at most
# 2.0), then purges them and checks that nothing is left but the system
# user, which Debian keeps. Needs root: it installs packages.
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
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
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
[[ $(/usr/bin/moncli --version | grep -c "^  file /usr/lib/.*/moncli/modules/") -eq 5 ]] ||
    fail "moncli --version does not list the five installed modules"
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
(umask 077; monserver add-user --db "$db" "$(id -un)" --may-view > "$work/token" 2>/dev/null)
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
exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for monserver.service: \([0-9.]*\).*/\1/p')
[[ -n $exposure ]] || fail "systemd-analyze security gave no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
echo "exposure $exposure"
# A stop waits for --grace: the grace of the default file and the unit is
# well inside TimeoutStopSec.
grace=$(sed -n 's/^Environment=MONSERVER_GRACE=//p' "$unit")
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
grep -q -- '--grace ${MONSERVER_GRACE}' "$unit" && ((grace + 10 <= stop)) ||
    fail "TimeoutStopSec ($stop) does not leave room for --grace ($grace)"

# What systemd would do, by hand: the state folder as StateDirectory= makes
# it, the first start's database made by the service user.
install -d -o monserver -g monserver -m 0750 /var/lib/monserver
first_start=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'$/\1/p" "$unit" | sed 's/\$\$/$/g')
runuser -u monserver -- env MONSERVER_DB=/var/lib/monserver/events.db /bin/sh -c "$first_start" 2>/dev/null
[[ $(stat -c %U /var/lib/monserver/events.db) == monserver ]] || fail "the first start made no database"
# Root administers the service's database as its owner, at the packaged path.
unset MONSERVER_DB
monserver add-user alice --may-view > /dev/null 2> "$work/as-owner" || fail "add-user: $(cat "$work/as-owner")"
grep -q "acting as monserver" "$work/as-owner" || fail "add-user did not act as monserver: $(cat "$work/as-owner")"
monserver backup --to /var/lib/monserver/copy.db 2> "$work/as-owner" || fail "backup: $(cat "$work/as-owner")"
[[ $(monserver check) == "/var/lib/monserver/events.db: ok" ]] || fail "check of the packaged database"
[[ -z $(find /var/lib/monserver ! -user monserver) ]] ||
    fail "root left files in /var/lib/monserver: $(find /var/lib/monserver ! -user monserver)"

echo "== dpkg --purge"
dpkg --purge "${packages[@]}" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
leftovers > "$work/after"
if ! diff -u "$work/before" "$work/after"; then
    fail "the purge left the files above"
fi
getent passwd monserver > /dev/null || fail "the purge removed the system user (Debian keeps it)"
echo "packages built, lintian clean, installed, run and purged"

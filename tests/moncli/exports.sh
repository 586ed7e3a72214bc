#!/usr/bin/env bash
# exports.sh MONCLI DYNLIST MODULE...: moncli exports the module services that
# DYNLIST names and nothing else of its own (what it must share with the C++
# runtime, std:: code and copied-in library data, aside), and every symbol
# the modules leave to their host (that neither the libraries they need nor
# another module defines) is one of those services.
set -euo pipefail
moncli=$1 list=$2
shift 2
services=$(sed 's|/\*.*\*/||; /\/\*/,/\*\//d' "$list" | tr -d ' {};' | grep -v '^$' | sort)
# Defined, unversioned, and neither reserved (_start, __bss_start) nor std::.
own=$(nm -D --defined-only "$moncli" | awk '$3 !~ /@/ {print $3}' | c++filt |
      grep -vE '^_|^std::|for std::' | sort)
failed=0
if [[ $own != "$services" ]]; then
    echo "FAIL: moncli exports other names than the services of $list:" >&2
    diff <(echo "$services") <(echo "$own") | grep '^[<>]' | cut -c1-120 | head -10 | sed 's/^/    /' >&2 || true
    failed=1
fi
defined=$(for m in "$@"; do nm -D --defined-only "$m" | awk '{print $3}'; done | sort -u)
for m in "$@"; do
    # What the libraries the module needs define (the sanitizer runtime's
    # malloc and memcpy in that build) is not left to the host.
    libraries=$(ldd "$m" | awk '$2 == "=>" && $3 ~ /^\// {print $3}')
    from_libraries=$(for l in $libraries; do nm -D --defined-only "$l" | awk '{sub(/@.*/, "", $3); print $3}'; done | sort -u)
    while read -r name; do
        if ! grep -qxF "$name" <<<"$services" && ! grep -qxF "$name" <<<"$defined" &&
            ! grep -qxF "$name" <<<"$from_libraries"; then
            echo "FAIL: $m needs $name, which no service and no module defines" >&2
            failed=1
        fi
    done < <(nm -D --undefined-only "$m" | awk '$1 == "U" && $2 !~ /@/ {print $2}')
done
((failed == 0)) && echo "moncli exports the module services alone"
exit $failed

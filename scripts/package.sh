#!/usr/bin/env bash
# Builds the Debian binary packages (moncli, monserver, vieweventdest-dev)
# with debhelper from a copy of the source tree, into build/packages/, and
# checks them with lintian: any error or warning fails the build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"

jobs=$(nproc)
((jobs > 8)) && jobs=8
out=$root/build/packages
work=$root/build/package-source
rm -rf "$work" "$out"
mkdir -p "$work/vieweventdest" "$out"

# The tracked files and the new ones not ignored, as they are in the tree
# (the build folders stay out).
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        tar --null --no-recursion --ignore-failed-read -T - -cf - 2>/dev/null) |
        tar -xf - -C "$work/vieweventdest"
else
    tar -C "$root" --exclude=./build --exclude='./build-*' -cf - . | tar -xf - -C "$work/vieweventdest"
fi

echo "== dpkg-buildpackage (in $work)"
(
    cd "$work/vieweventdest"
    export DEB_BUILD_OPTIONS="nocheck parallel=$jobs"
    dpkg-buildpackage -b -us -uc -j"$jobs"
) > "$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log"
    echo "package build failed; the whole log is $work/build.log"
    exit 1
}
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"

echo "== lintian"
lintian --fail-on error,warning --display-info "$out"/*.changes
for deb in "$out"/*.deb; do
    printf '%s  %s\n' "$(du -h --apparent-size "$deb" | cut -f1)" "$(basename "$deb")"
done

#!/usr/bin/env bash
# Builds the Debian package from a clean copy of the source tree and puts
# qordex_VERSION_ARCH.deb (and its -dbgsym twin) into dist/.
#
# The copy is made in one fixed folder per user, so that ccache's paths stay
# the same from one package build to the next, from any clone: only the files
# that changed are compiled again.  A lock keeps two package builds apart.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist=${DIST:-$root/dist}
stage=${QORDEX_DEB_STAGE:-/tmp/qordex-deb-$(id -u)}

for tool in dpkg-buildpackage dh dpkg-parsechangelog; do
    if ! command -v "$tool" >/dev/null; then
        echo "make-deb: $tool is missing; run scripts/install-deps.sh as root" >&2
        exit 1
    fi
done

# The package's version is the project's: one number, said twice.
project=$(sed -n 's/^project(Qordex VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
changelog=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
if [ "$project" != "$changelog" ]; then
    echo "make-deb: CMakeLists.txt says version $project but debian/changelog says $changelog;" >&2
    echo "make-deb: add an entry for $project at the top of debian/changelog" >&2
    exit 1
fi

mkdir -p "$stage"
exec 9>"$stage/.lock"
if ! flock -n 9; then
    echo "make-deb: waiting for another package build to end"
    flock 9
fi

src=$stage/qordex-$project
rm -rf "$src"
mkdir -p "$src"
# What the tree holds: tracked files and new ones not ignored, as they stand
# in the working tree (no build folders, no dist/).
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -xf - -C "$src"
else
    tar -C "$root" --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . |
        tar -xf - -C "$src"
fi

# debhelper gives the build a HOME of its own: name the cache outright.
if [ -z "${CCACHE_DIR:-}" ] && command -v ccache >/dev/null; then
    CCACHE_DIR=$(ccache -k cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")
fi
export CCACHE_DIR
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-nocheck parallel=2}

rm -f "$stage"/qordex_* "$stage"/qordex-dbgsym_*
(cd "$src" && nice -n 10 dpkg-buildpackage -b -us -uc)

mkdir -p "$dist"
rm -f "$dist"/qordex_*.deb "$dist"/qordex-dbgsym_*.deb
for deb in "$stage"/qordex_*.deb "$stage"/qordex-dbgsym_*.deb; do
    [ -e "$deb" ] || continue
    # Whole or not at all: copied beside its place, then renamed.
    cp "$deb" "$dist/.$(basename "$deb").tmp"
    mv "$dist/.$(basename "$deb").tmp" "$dist/$(basename "$deb")"
done
ls "$dist"/qordex_*.deb

#!/usr/bin/env bash
# libsodium for the Windows build, from Debian's own libsodium source package.
#
#   libsodium-mingw.sh <MinGW C compiler> [cache folder]
#
# Debian has no MinGW build of libsodium, so this makes one: it fetches the
# source package of the libsodium that the machine's suites carry (`apt-get
# source`, which needs the deb-src entries scripts/setup.sh adds), unpacks it
# with Debian's patches applied, generates upstream's configure (the package
# carries configure.ac only; autogen.sh) and cross-compiles it with the given
# MinGW compiler into a static library (--host the compiler's target).
#
# The result is cached under <cache folder> (default build/deps) in a folder
# named after the Debian version and the compiler's target, which holds
# include/sodium.h (and include/sodium/), lib/libsodium.a and VERSION; a
# second call finds it and only prints its path. Programs that link it
# define SODIUM_STATIC (cmake/KitWindowsDeps.cmake does).
#
# Prints the folder's path on its last line. Exits 1 with a message when the
# source cannot be fetched or built.
set -euo pipefail

say() { echo "libsodium-mingw: $*" >&2; }
die() {
    echo "libsodium-mingw: error: $*" >&2
    exit 1
}

[ $# -ge 1 ] && [ $# -le 2 ] || {
    echo "usage: $0 <MinGW C compiler> [cache folder]" >&2
    exit 2
}
cc=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${2:-$root/build/deps}
command -v "$cc" >/dev/null || die "no compiler $cc"
target=$("$cc" -dumpmachine)

# The version the machine's suites carry; the Linux build links the same one.
version=$(apt-cache showsrc libsodium 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1)
[ -n "$version" ] || die "apt knows no source package libsodium: scripts/setup.sh adds the deb-src entries"
out=$cache/libsodium-$version-$target
if [ -f "$out/lib/libsodium.a" ] && [ -f "$out/include/sodium.h" ]; then
    echo "$out"
    exit 0
fi

for tool in dpkg-source make autoreconf libtoolize; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/setup.sh installs it)"
done

# One build at a time per cache (two presets may configure together).
mkdir -p "$cache"
exec 8>"$cache/libsodium.lock"
flock 8
if [ -f "$out/lib/libsodium.a" ]; then
    echo "$out"
    exit 0
fi

work=$cache/libsodium-$version-work
rm -rf "$work"
mkdir -p "$work"
started=$(date +%s)
say "fetching the source package libsodium $version"
(cd "$work" && apt-get source --download-only "libsodium=$version" >fetch.log 2>&1) ||
    die "apt-get source libsodium=$version failed; see $work/fetch.log"
# dpkg-source checks the files against the .dsc and applies debian/patches.
(cd "$work" && dpkg-source --no-check -x libsodium_*.dsc source >unpack.log 2>&1) ||
    die "dpkg-source could not unpack the package; see $work/unpack.log"

# The generic C code paths plus the CPU-specific ones upstream picks at run
# time; no shared library, nothing installed outside the staging folder.
staging=$out.new
rm -rf "$staging"
say "compiling libsodium for $target"
(cd "$work/source" && ./autogen.sh -s >autogen.log 2>&1 &&
    ./configure --host="$target" CC="$cc" --prefix="$staging" --disable-shared --enable-static \
        --disable-dependency-tracking --disable-ssp --with-pic=no >configure.log 2>&1 &&
    make -j2 >make.log 2>&1 && make install >install.log 2>&1) ||
    die "libsodium did not build; see $work/source/autogen.log, configure.log, make.log and install.log"
rm -rf "$staging/lib/pkgconfig" "$staging/lib/libsodium.la"
{
    echo "Debian source package libsodium $version"
    echo "libsodium $(sed -n 's/^#define SODIUM_VERSION_STRING *"\(.*\)"/\1/p' "$staging/include/sodium/version.h")"
    echo "Compiled by $cc for $target, static (SODIUM_STATIC)"
} >"$staging/VERSION"
rm -rf "$out"
mv "$staging" "$out"
rm -rf "$work"
say "built $(head -n2 "$out/VERSION" | tail -n1) in $(($(date +%s) - started)) s"
echo "$out"

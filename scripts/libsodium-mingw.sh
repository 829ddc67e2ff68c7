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
# shellcheck source=scripts/lib/debian-source.sh
. "$(dirname "$0")/lib/debian-source.sh"
source_build_start libsodium-mingw "$@"

# The version the machine's suites carry; the Linux build links the same one.
version=$(apt-cache showsrc libsodium 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1)
[ -n "$version" ] || die "apt knows no source package libsodium: scripts/setup.sh adds the deb-src entries"
out=$cache/libsodium-$version-$target
if [ -f "$out/lib/libsodium.a" ] && [ -f "$out/include/sodium.h" ]; then
    echo "$out"
    exit 0
fi

source_build_need dpkg-source make autoreconf libtoolize
source_build_lock libsodium
if [ -f "$out/lib/libsodium.a" ]; then
    echo "$out"
    exit 0
fi

work=$cache/libsodium-$version-work
rm -rf "$work"
mkdir -p "$work"
started=$(date +%s)
say "fetching the source package libsodium $version"
source_fetch libsodium "$version" "$work" ||
    die "apt-get source libsodium=$version failed; see $work/fetch.log"
source_unpack libsodium "$work"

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
source_build_done "$staging" "$out" "$work" "$started"

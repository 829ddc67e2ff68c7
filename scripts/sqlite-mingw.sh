#!/usr/bin/env bash
# SQLite for the Windows build, from Debian's own sqlite3 source package.
#
#   sqlite-mingw.sh <MinGW C compiler> [cache folder]
#
# Debian has no MinGW build of SQLite, so this makes one: it fetches the
# source package of the sqlite3 that the machine's suites carry (`apt-get
# source`, which needs the deb-src entries scripts/setup.sh adds), unpacks it
# with Debian's patches applied, generates the amalgamation (sqlite3.c,
# sqlite3.h: the upstream build with the host compiler and tclsh) and
# compiles it with the given MinGW compiler into a static library.
#
# The result is cached under <cache folder> (default build/deps) in a folder
# named after the Debian version and the compiler's target, which holds
# include/sqlite3.h, lib/libsqlite3.a and VERSION; a second call finds it and
# only prints its path. Nothing is built inside a preset's folder, so the
# test command's fresh builds reuse it.
#
# Prints the folder's path on its last line. Exits 1 with a message when the
# source cannot be fetched or built.
set -euo pipefail
# shellcheck source=scripts/lib/debian-source.sh
. "$(dirname "$0")/lib/debian-source.sh"
source_build_start sqlite-mingw "$@"

# The version the machine's suites carry; the Linux build links the same one.
version=$(apt-cache showsrc sqlite3 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -n1)
[ -n "$version" ] || die "apt knows no source package sqlite3: scripts/setup.sh adds the deb-src entries"
out=$cache/sqlite3-$version-$target
if [ -f "$out/lib/libsqlite3.a" ] && [ -f "$out/include/sqlite3.h" ]; then
    echo "$out"
    exit 0
fi

source_build_need dpkg-source tclsh make cc
source_build_lock sqlite3
if [ -f "$out/lib/libsqlite3.a" ]; then
    echo "$out"
    exit 0
fi

work=$cache/sqlite3-$version-work
rm -rf "$work"
mkdir -p "$work"
started=$(date +%s)
say "fetching the source package sqlite3 $version"
source_fetch sqlite3 "$version" "$work" ||
    die "apt-get source sqlite3=$version failed; see $work/fetch.log"
source_unpack sqlite3 "$work"

say "generating the amalgamation"
mkdir -p "$work/host"
(cd "$work/host" && ../source/configure --disable-tcl >configure.log 2>&1 &&
    make -j2 sqlite3.c >make.log 2>&1) ||
    die "the amalgamation did not build; see $work/host/configure.log and make.log"

# Serialized threading as Debian's build (the service's threads share the
# library); no run-time loading of extension DLLs into the service.
say "compiling sqlite3.c for $target"
defines=(-DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION)
"$cc" -O2 -g0 "${defines[@]}" -c "$work/host/sqlite3.c" -o "$work/sqlite3.o" 2>"$work/compile.log" ||
    die "$cc could not compile sqlite3.c; see $work/compile.log"
ar=${cc%gcc*}gcc-ar${cc##*gcc}
command -v "$ar" >/dev/null || ar=${target}-ar

staging=$out.new
rm -rf "$staging"
mkdir -p "$staging/include" "$staging/lib"
"$ar" rcs "$staging/lib/libsqlite3.a" "$work/sqlite3.o"
cp "$work/host/sqlite3.h" "$staging/include/"
{
    echo "Debian source package sqlite3 $version"
    echo "SQLite $(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$work/host/sqlite3.h")"
    echo "Compiled by $cc for $target with ${defines[*]}"
} >"$staging/VERSION"
source_build_done "$staging" "$out" "$work" "$started"

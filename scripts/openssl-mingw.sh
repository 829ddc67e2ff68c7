#!/usr/bin/env bash
# OpenSSL for the Windows build, from Debian's own openssl source package.
#
#   openssl-mingw.sh <MinGW C compiler> [cache folder]
#
# keycardd serves TLS through OpenSSL, and Debian has no MinGW build of it,
# so this makes one, the way scripts/sqlite-mingw.sh makes SQLite: it fetches
# the source package of the version the machine's libssl-dev has (`apt-get
# source`, through the deb-src entries of scripts/setup.sh), unpacks it with
# Debian's patches, and builds the static libraries libssl.a and libcrypto.a
# for the compiler's target (OpenSSL's own "mingw64" or "mingw" target; no
# shared libraries, no engines or modules to load). Its configuration folder
# is C:\Program Files\KeycardKit\ssl, which only administrators can write:
# OpenSSL looks for openssl.cnf there, and a folder anyone may create would
# let them plant one.
#
# The result is cached under <cache folder> (default build/deps) in a folder
# named after the Debian version and the target, with include/openssl/,
# lib/libssl.a, lib/libcrypto.a and VERSION; a second call only prints its
# path. Building it takes under two minutes on two cores, once per machine.
#
# Prints the folder's path on its last line. Exits 1 with a message when the
# source cannot be fetched or built.
set -euo pipefail
# shellcheck source=scripts/lib/debian-source.sh
. "$(dirname "$0")/lib/debian-source.sh"
source_build_start openssl-mingw "$@"
case $target in
x86_64-*) openssl_target=mingw64 ;;
i686-*) openssl_target=mingw ;;
*) die "no OpenSSL target for $target" ;;
esac

# The version the Linux build links first, then the others the suites carry,
# newest first: a mirror may lack the source of the newest security update.
installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
candidates=$( (
    [ -z "$installed" ] || echo "$installed"
    apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -rV
) | awk '!seen[$0]++')
[ -n "$candidates" ] || die "apt knows no source package openssl: scripts/setup.sh adds the deb-src entries"
for version in $candidates; do
    out=$cache/openssl-$version-$target
    if [ -f "$out/lib/libssl.a" ] && [ -f "$out/lib/libcrypto.a" ]; then
        echo "$out"
        exit 0
    fi
done

source_build_need dpkg-source perl make
source_build_lock openssl
for version in $candidates; do
    if [ -f "$cache/openssl-$version-$target/lib/libssl.a" ]; then
        echo "$cache/openssl-$version-$target"
        exit 0
    fi
done
work=$cache/openssl-$target-work
rm -rf "$work"
mkdir -p "$work"
started=$(date +%s)
fetched=""
for version in $candidates; do
    say "fetching the source package openssl $version"
    if source_fetch openssl "$version" "$work"; then
        fetched=$version
        break
    fi
    rm -f "$work"/openssl_*
done
[ -n "$fetched" ] || die "no source of openssl could be fetched; see $work/fetch.log"
version=$fetched
out=$cache/openssl-$version-$target
source_unpack openssl "$work"

# What keycardd's TLS (server and desk client, TLS 1.2 and 1.3 with X.509
# certificates) never uses stays out: it halves the build.
unused=(no-legacy no-ssl3 no-dtls no-srtp no-sctp no-comp no-srp no-psk no-gost
    no-camellia no-aria no-seed no-idea no-mdc2 no-whirlpool no-rc2 no-rc4 no-rc5
    no-md4 no-cast no-bf no-des no-dsa no-sm2 no-sm3 no-sm4 no-siphash no-scrypt
    no-cms no-cmp no-ts no-ocsp no-ct no-rfc3779)

say "building libssl and libcrypto for $target (a few minutes)"
prefix=${cc%gcc*}
suffix=${cc##*gcc}
staging=$out.new
rm -rf "$staging"
(
    cd "$work/source"
    CC=$cc AR=${prefix}gcc-ar$suffix RANLIB=${prefix}gcc-ranlib$suffix RC=$target-windres \
        perl Configure "$openssl_target" no-shared no-module no-engine no-tests \
        no-ui-console "${unused[@]}" \
        --prefix="$staging" --libdir=lib --openssldir="C:/Program Files/KeycardKit/ssl" \
        >"$work/configure.log" 2>&1
    make -j2 build_libs >"$work/make.log" 2>&1
    make install_dev >"$work/install.log" 2>&1
) || die "the build failed; see the logs in $work"
{
    echo "Debian source package openssl $version"
    echo "OpenSSL $(sed -n 's/^# *define OPENSSL_FULL_VERSION_STR *"\(.*\)"/\1/p' "$staging/include/openssl/opensslv.h")"
    echo "Built for $target (OpenSSL target $openssl_target) with $cc: static, no modules, engines or programs; left out: ${unused[*]}"
} >"$staging/VERSION"
source_build_done "$staging" "$out" "$work" "$started"

#!/usr/bin/env bash
# Installs what the Windows build and its Wine tests need on Debian 12 (amd64):
#
#   g++-mingw-w64-i686   the 32-bit MinGW-w64 cross compilers and binutils
#   g++-mingw-w64-x86-64 the 64-bit ones
#   wine, wine32:i386    Wine for 32-bit programs (the i386 architecture is
#                        added to dpkg for it)
#   wine64               Wine for 64-bit programs (/usr/lib/wine/wine64)
#   python3              for windows/pty_peer.py
#
# Recommended packages are left out: the tests run console programs only, and
# Wine runs them without an X display. Installing wine32:i386 may upgrade
# amd64 libraries (libc6, libsystemd0, ...) to the mirror's version, because
# the i386 and amd64 copies of a library must have the same version.
#
# Idempotent and non-interactive; does nothing when all is there already.
# Needs root (or sudo) when something is missing. Exits non-zero with a
# message when it cannot install.
set -euo pipefail

say() { echo "setup-wine: $*"; }
die() {
    echo "setup-wine: error: $*" >&2
    exit 1
}

packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
    wine wine32:i386 wine64 python3)

installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

wine_runs() {
    command -v wine >/dev/null && [ -x /usr/lib/wine/wine ] && [ -x /usr/lib/wine/wine64 ] &&
        WINEDEBUG=-all wine --version >/dev/null 2>&1
}

command -v dpkg >/dev/null && command -v apt-get >/dev/null ||
    die "this script installs Debian packages; no dpkg/apt-get here"

missing=()
for package in "${packages[@]}"; do
    installed "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ] && wine_runs; then
    say "all present ($(wine --version))"
    exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null ||
        die "missing: ${missing[*]:-a working wine}; run this script as root"
    sudo=(sudo)
fi

. /etc/os-release 2>/dev/null || true
if [ "${VERSION_CODENAME:-}" != bookworm ]; then
    say "warning: made for Debian 12 (bookworm), this is ${PRETTY_NAME:-unknown}; trying anyway"
fi

arch=$(dpkg --print-architecture)
if [ "$arch" != i386 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    say "adding the i386 architecture to dpkg"
    "${sudo[@]}" dpkg --add-architecture i386 || die "dpkg --add-architecture i386 failed"
fi

export DEBIAN_FRONTEND=noninteractive
say "apt-get update"
"${sudo[@]}" apt-get update -q >/tmp/setup-wine-update.log 2>&1 ||
    die "apt-get update failed (is a Debian mirror reachable?); see /tmp/setup-wine-update.log"

[ ${#missing[@]} -gt 0 ] || missing=(wine wine32:i386 wine64)
say "installing ${missing[*]}"
if ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/setup-wine-install.log 2>&1; then
    tail -n 20 /tmp/setup-wine-install.log >&2
    die "apt-get install ${missing[*]} failed; full log in /tmp/setup-wine-install.log"
fi

wine_runs || die "packages installed but 'wine --version' does not run; see /tmp/setup-wine-install.log"
say "done ($(wine --version))"

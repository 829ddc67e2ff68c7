# shellcheck shell=bash
# What scripts/sqlite-mingw.sh, openssl-mingw.sh and libsodium-mingw.sh
# share: their command line, their messages, the one build at a time per
# cache, and fetching and unpacking a Debian source package. Sourced, not run.
#
#   source_build_start NAME "$@"    NAME: the script's name in its messages
#
# checks the command line "<MinGW C compiler> [cache folder]" and sets cc,
# cache (default build/deps) and target (the compiler's triple).

say() { echo "$source_build_name: $*" >&2; }
die() {
    echo "$source_build_name: error: $*" >&2
    exit 1
}

source_build_start() {
    source_build_name=$1
    shift
    if [ $# -lt 1 ] || [ $# -gt 2 ]; then
        echo "usage: $0 <MinGW C compiler> [cache folder]" >&2
        exit 2
    fi
    cc=$1
    cache=${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/deps}
    command -v "$cc" >/dev/null || die "no compiler $cc"
    # shellcheck disable=SC2034 # read by the sourcing script
    target=$("$cc" -dumpmachine)
}

# source_build_need TOOL...: dies naming the first tool that is missing.
source_build_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || die "$tool not found (scripts/setup.sh installs it)"
    done
}

# source_build_lock PACKAGE: one build of PACKAGE at a time per cache (two
# presets may configure together); held until the script ends.
source_build_lock() {
    mkdir -p "$cache"
    exec 8>"$cache/$1.lock"
    flock 8
}

# source_fetch PACKAGE VERSION WORK: downloads the source package into WORK
# (log WORK/fetch.log). Returns non-zero when apt cannot fetch it.
source_fetch() {
    (cd "$3" && apt-get source --download-only "$1=$2" >fetch.log 2>&1)
}

# source_unpack PACKAGE WORK: unpacks the fetched package into WORK/source.
# dpkg-source checks the files against the .dsc and applies debian/patches
# (among them the security fixes Debian backports to the version).
source_unpack() {
    (cd "$2" && dpkg-source --no-check -x "$1"_*.dsc source >unpack.log 2>&1) ||
        die "dpkg-source could not unpack the package; see $2/unpack.log"
}

# source_build_done STAGING OUT WORK STARTED: puts the finished STAGING
# folder in place as OUT, removes WORK, reports the second line of
# OUT/VERSION and the time since STARTED, and prints OUT's path last.
source_build_done() {
    rm -rf "$2"
    mv "$1" "$2"
    rm -rf "$3"
    say "built $(head -n2 "$2/VERSION" | tail -n1) in $(($(date +%s) - $4)) s"
    echo "$2"
}

#!/usr/bin/env bash
# Zarvel and mwic_32 both export auto_init and dv_beep. Builds and runs C
# programs as an integrator does, with the link lines pkg-config gives:
#   - rf_reader_consumer.c (brisal.h, zarvel.h) with `pkg-config --libs
#     brisal zarvel` and with `zarvel brisal`: the link line must not name
#     mwic_32, and auto_init must open the RF reader;
#   - two_readers_consumer.c (all three headers) linked against all three
#     libraries, in two orders: each library's auto_init, taken by its symbol
#     version, must open its own reader.
#
#   link_orders.sh <work folder> <library folder> <folder of rfreader-sim and mwic-card>
#
# The caller sets PKG_CONFIG_PATH to the folder(s) of the kit's .pc files.
# Settings: KIT_PKG_CONFIG_FLAGS, extra pkg-config options (the build tree
# gives --define-variable=libdir=...); KIT_CFLAGS, the compiler's include
# options (default: pkg-config --cflags). Exit status 0 when every case passed.
set -u
[ $# -eq 3 ] || {
    echo "usage: $0 <work folder> <library folder> <tools folder>" >&2
    exit 2
}
work=$1
libdir=$2
tools=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
# shellcheck disable=SC2206
pc_flags=(${KIT_PKG_CONFIG_FLAGS:-})
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# The simulator writes its port's name to the port file once it is ready.
rm -f "$work/sim.port"
"$tools/rfreader-sim" --port-file "$work/sim.port" >/dev/null 2>"$work/sim.err" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null' EXIT
for _ in $(seq 200); do
    [ -s "$work/sim.port" ] && break
    sleep 0.1
done
ZARVEL_COM1=$(head -n1 "$work/sim.port" 2>/dev/null)
[ -n "$ZARVEL_COM1" ] || {
    echo "FAIL: the reader simulator gave no port"
    exit 1
}
export ZARVEL_COM1 ZARVEL_COM2=/nonexistent ZARVEL_COM3=/nonexistent ZARVEL_COM4=/nonexistent
"$tools/mwic-card" new-sle4442 --force "$work/card.json" >/dev/null || exit 1
export MWIC_CARD=$work/card.json
unset MWIC_READER

cflags=${KIT_CFLAGS:-$(pkg-config "${pc_flags[@]}" --cflags brisal zarvel mwic_32)}

# build_and_run <program> <source> <pkg-config modules...>
build_and_run() {
    local program=$1 source=$2
    shift 2
    local libs
    libs=$(pkg-config "${pc_flags[@]}" --libs "$@") || {
        fail "pkg-config --libs $*"
        return
    }
    echo "pkg-config --libs $*: $libs"
    if [ "$program" = rf-reader-consumer ] && [[ " $libs " == *" -lmwic_32 "* ]]; then
        fail "pkg-config --libs $* puts -lmwic_32 on a program's link line"
    fi
    local out=$work/$program-${*// /-}
    # shellcheck disable=SC2086
    if ! cc -std=c11 -Wall -Wextra -Werror -o "$out" "$here/$source" $cflags $libs; then
        fail "$source does not build with $libs"
        return
    fi
    if LD_LIBRARY_PATH=$libdir "$out"; then
        echo "ok: $program linked with $*"
    else
        fail "$program linked with $*"
    fi
}

build_and_run rf-reader-consumer rf_reader_consumer.c brisal zarvel
build_and_run rf-reader-consumer rf_reader_consumer.c zarvel brisal
build_and_run two-readers-consumer two_readers_consumer.c brisal mwic_32 zarvel
build_and_run two-readers-consumer two_readers_consumer.c zarvel mwic_32 brisal
exit $failed

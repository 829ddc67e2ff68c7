#!/usr/bin/env bash
# A private Wine prefix for the Windows tests, and its COM ports.
#
#   wine-prefix.sh <folder> [COMn=<device path> ...]
#
# The prefix is 32-bit unless WINEARCH=win64 is set (64-bit Wine, Debian's
# wine64: the loader /usr/lib/wine/wine64, or KIT_WINE when set). A folder
# holds one prefix of one kind; the tests give each build its own.
#
# Creates <folder>/wineprefix unless it exists already (about 10 s; without
# the Mono and Gecko installers, which would ask to download), then maps each
# COMn given to a device path through HKLM\Software\Wine\Ports: COM1=/dev/pts/3
# makes COM1 that pseudo-terminal; COMn= (empty) makes sure COMn does not
# exist, so Wine does not hand it a serial port of the host. Wine's mount
# manager reads the ports when the prefix starts, so the prefix's wineserver
# is restarted and the mapping checked in <prefix>/dosdevices.
#
# Prints the prefix path on success. Exits 1 with a message when Wine is
# missing or cannot create or start the prefix, 2 on bad arguments.
set -euo pipefail

usage() {
    echo "usage: $0 <folder> [COMn=<device path> ...]" >&2
    exit 2
}

[ $# -ge 1 ] || usage
folder=$1
shift
for map in "$@"; do
    [[ $map =~ ^COM[1-9][0-9]*=.*$ ]] || {
        echo "$0: not a port mapping: '$map' (expected COMn=<path>)" >&2
        exit 2
    }
done

export WINEARCH=${WINEARCH:-win32}
if [ -z "${KIT_WINE:-}" ]; then
    if [ "$WINEARCH" = win64 ]; then
        KIT_WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
    else
        KIT_WINE=wine
    fi
fi
command -v "$KIT_WINE" >/dev/null || {
    echo "$0: $KIT_WINE not found (run scripts/setup-wine.sh as root)" >&2
    exit 1
}
for tool in wineserver; do
    command -v "$tool" >/dev/null || {
        echo "$0: $tool not found (run scripts/setup-wine.sh as root)" >&2
        exit 1
    }
done

mkdir -p "$folder"
WINEPREFIX=$(cd "$folder" && pwd)/wineprefix
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
log=$WINEPREFIX.log

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    rm -rf "$WINEPREFIX"
    started=$(date +%s%N)
    if ! "$KIT_WINE" wineboot -i >"$log" 2>&1 || ! wineserver -w; then
        echo "$0: wineboot could not create $WINEPREFIX; its output is in $log" >&2
        exit 1
    fi
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "$0: wineboot left no registry in $WINEPREFIX; its output is in $log" >&2
        exit 1
    fi
    echo "$0: created $WINEPREFIX in $((($(date +%s%N) - started) / 1000000)) ms" >&2
fi

if [ $# -gt 0 ]; then
    reg=$WINEPREFIX/ports.reg
    {
        printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
        for map in "$@"; do
            path=${map#*=}
            path=${path//\\/\\\\}
            printf '"%s"="%s"\r\n' "${map%%=*}" "$path"
        done
    } >"$reg"
    # Drive Z: is the host's root in every new prefix.
    if ! "$KIT_WINE" regedit /S "Z:${reg//\//\\}" >>"$log" 2>&1; then
        echo "$0: could not write the port mapping into the registry; see $log" >&2
        exit 1
    fi
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w
    # Start the prefix again (its mount manager creates the COM links) and
    # keep the server up for a minute, for the tests that follow.
    # Without fd 9, on which the test drivers hold their lock of the prefix:
    # the server outlives them by a minute and must not keep it.
    wineserver -p60 2>>"$log" 9>&-
    "$KIT_WINE" cmd /c exit 0 >>"$log" 2>&1 || {
        echo "$0: Wine cannot start programs in $WINEPREFIX; see $log" >&2
        exit 1
    }
    for map in "$@"; do
        name=$(echo "${map%%=*}" | tr '[:upper:]' '[:lower:]')
        path=${map#*=}
        link=$WINEPREFIX/dosdevices/$name
        for _ in $(seq 50); do
            if [ -z "$path" ] && [ ! -L "$link" ]; then break; fi
            if [ -n "$path" ] && [ "$(readlink "$link" 2>/dev/null)" = "$path" ]; then break; fi
            sleep 0.1
        done
        if [ -z "$path" ] && [ -L "$link" ]; then
            echo "$0: ${map%%=*} still exists in $WINEPREFIX ($(readlink "$link"))" >&2
            exit 1
        fi
        if [ -n "$path" ] && [ "$(readlink "$link" 2>/dev/null)" != "$path" ]; then
            echo "$0: ${map%%=*} is not mapped to $path in $WINEPREFIX" >&2
            exit 1
        fi
    done
fi

echo "$WINEPREFIX"

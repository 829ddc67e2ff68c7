#!/usr/bin/env bash
# Runs the Windows test programs of a MinGW build under Wine.
#
#   run-wine-tests.sh <mingw build dir> <linux build dir>
#
# The MinGW build lists its test programs in wine-tests.txt, one per line:
#   <program.exe> COMn=<peer>[,COMn=<peer>...]
# For each program this script starts the peers it names (once per run), maps
# the COM ports of a private Wine prefix (<mingw build dir>/wineprefix) to
# their pseudo-terminals, runs the program with the build's bin folder as its
# working folder and counts it as passed when it exits 0. Before that, every
# DLL and program of the build is checked to import nothing but Windows'
# own DLLs and the kit's DLLs.
#
# Peers (each prints its pseudo-terminal's slave path as its first line):
#   sim       <linux build dir>/bin/rfreader-sim, the reader simulator
#   pty_peer  windows/pty_peer.py, a line echo for the serial-layer test
#   none      no peer: the port must not exist
#
# Ends with the line "N passed, N failed". When Wine cannot start, it prints
# why and skips (exit 0), except when the environment variable CI is set,
# where a skip fails (exit 1). Environment: WINE_TEST_TIMEOUT, seconds one
# program may run (default 300).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ $# -ne 2 ]; then
    echo "usage: $0 <mingw build dir> <linux build dir>" >&2
    exit 2
fi
mingw_dir=$(cd "$1" 2>/dev/null && pwd) || {
    echo "$0: no MinGW build folder at '$1' (cmake --preset mingw32 && cmake --build --preset mingw32)" >&2
    exit 2
}
linux_dir=$(cd "$2" 2>/dev/null && pwd) || linux_dir=$2
bin=$mingw_dir/bin
manifest=$mingw_dir/wine-tests.txt
timeout_s=${WINE_TEST_TIMEOUT:-300}
work=$mingw_dir/wine-run
mkdir -p "$work"

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "PASS $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAIL $1"
}

skip_all() {
    echo "SKIP: $1"
    echo "wine: $passed passed, $failed failed, 1 skipped"
    if [ -n "${CI:-}" ]; then
        echo "CI is set: the Windows tests must run here, so a skip is a failure" >&2
        exit 1
    fi
    [ $failed -eq 0 ]
    exit
}

# One run per build folder at a time: the prefix and its ports are shared.
exec 9>"$mingw_dir/wineprefix.lock"
if ! flock -n 9; then
    echo "$0: another run is using $mingw_dir/wineprefix" >&2
    exit 1
fi

declare -A peer_pid=() peer_path=()
cleanup() {
    for name in "${!peer_pid[@]}"; do
        kill "${peer_pid[$name]}" 2>/dev/null
        wait "${peer_pid[$name]}" 2>/dev/null
    done
    if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- Imports: the DLLs and programs need nothing but Windows and the kit. ---
objdump=$(command -v i686-w64-mingw32-objdump || true)
system_dlls=" kernel32.dll msvcrt.dll user32.dll advapi32.dll gdi32.dll ntdll.dll ws2_32.dll "
if [ -z "$objdump" ]; then
    fail "imports: i686-w64-mingw32-objdump not found (package binutils-mingw-w64-i686)"
elif ! compgen -G "$bin/*.exe" >/dev/null && ! compgen -G "$bin/*.dll" >/dev/null; then
    fail "imports: nothing built in $bin"
else
    bad=""
    for file in "$bin"/*.dll "$bin"/*.exe; do
        [ -e "$file" ] || continue
        while read -r dll; do
            lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
            if [[ $system_dlls != *" $lower "* ]] && [ ! -e "$bin/$dll" ] && [ ! -e "$bin/$lower" ]; then
                bad+=" $(basename "$file")->$dll"
            fi
        done < <("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
    done
    if [ -z "$bad" ]; then
        pass "imports: only Windows' own DLLs and the kit's"
    else
        fail "imports: needs DLLs that a Windows installation lacks:$bad"
    fi
fi

# --- Wine and its prefix. ---
if ! command -v wine >/dev/null; then
    skip_all "wine is not installed (run scripts/setup-wine.sh as root)"
fi
WINEPREFIX=$("$here/wine-prefix.sh" "$mingw_dir") ||
    skip_all "Wine cannot create a prefix in $mingw_dir (see $mingw_dir/wineprefix.log)"
export WINEPREFIX WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if ! wine cmd /c exit 0 >/dev/null 2>&1; then
    skip_all "Wine cannot start a program in $WINEPREFIX"
fi

if [ ! -f "$manifest" ]; then
    fail "no test list $manifest (configure with the mingw32 preset)"
    echo "wine: $passed passed, $failed failed"
    exit 1
fi

# Starts a peer once per run and records its pseudo-terminal in peer_path.
start_peer() {
    local name=$1 command=()
    case $name in
    sim)
        command=("$linux_dir/bin/rfreader-sim")
        [ -x "${command[0]}" ] || {
            echo "reader simulator not built: ${command[0]} (cmake --build --preset default)"
            return 1
        }
        ;;
    pty_peer) command=(python3 "$here/pty_peer.py") ;;
    *)
        echo "unknown peer '$name' in $manifest"
        return 1
        ;;
    esac
    local out=$work/peer-$name.out
    "${command[@]}" >"$out" 2>"$work/peer-$name.err" &
    peer_pid[$name]=$!
    local path=""
    for _ in $(seq 100); do
        path=$(head -n 1 "$out" 2>/dev/null)
        [[ $path == /dev/* ]] && break
        kill -0 "${peer_pid[$name]}" 2>/dev/null || break
        sleep 0.1
    done
    if [[ $path != /dev/* ]]; then
        echo "peer '$name' printed no pseudo-terminal path; its errors:"
        sed 's/^/    /' "$work/peer-$name.err"
        return 1
    fi
    peer_path[$name]=$path
}

current_map=""
while read -r program ports; do
    [ -n "$program" ] || continue
    log=$work/${program%.exe}.log
    if [ ! -f "$bin/$program" ]; then
        fail "$program: not built in $bin"
        continue
    fi

    # Resolve the port map to device paths, starting peers as needed.
    maps=()
    problem=""
    IFS=',' read -ra entries <<<"$ports"
    for entry in "${entries[@]}"; do
        port=${entry%%=*}
        peer=${entry#*=}
        if [ "$peer" = none ]; then
            maps+=("$port=")
            continue
        fi
        if [ -z "${peer_path[$peer]:-}" ] && ! start_peer "$peer" >"$work/peer-problem.txt"; then
            problem=$(cat "$work/peer-problem.txt")
            break
        fi
        maps+=("$port=${peer_path[$peer]}")
    done
    if [ -n "$problem" ]; then
        fail "$program: $problem"
        continue
    fi
    if [ "${maps[*]}" != "$current_map" ]; then
        if ! "$here/wine-prefix.sh" "$mingw_dir" "${maps[@]}" >/dev/null; then
            fail "$program: could not map ${maps[*]}"
            current_map=""
            continue
        fi
        current_map="${maps[*]}"
    fi

    started=$(date +%s%N)
    (cd "$bin" && timeout "$timeout_s" wine "$program" </dev/null) >"$log" 2>&1
    rc=$?
    ms=$((($(date +%s%N) - started) / 1000000))
    sed 's/^/    /' "$log"
    if [ $rc -eq 0 ]; then
        pass "$program (${ms} ms)"
    elif [ $rc -eq 124 ]; then
        fail "$program: no result after ${timeout_s} s"
    else
        fail "$program: exit code $rc (${ms} ms; log in $log)"
    fi
done <"$manifest"

echo "wine: $passed passed, $failed failed"
[ $failed -eq 0 ]

#!/usr/bin/env bash
# Runs the Windows test programs of a MinGW build under Wine.
#
#   run-wine-tests.sh <mingw build dir> <linux build dir>
#
# Checks that need no Wine come first: every DLL and program of the build
# imports nothing but Windows' own DLLs and the kit's, and each kit DLL
# exports exactly the names of its ELF version script, undecorated.
#
# The MinGW build lists its test runs in wine-tests.txt, one per line:
#   <program.exe> COMn=<peer>[,COMn=<peer>...] [program arguments...]
# For each run this script starts the peers it names (each distinct peer once
# per run of the script), maps the COM ports of a private Wine prefix
# (<mingw build dir>/wineprefix) to their pseudo-terminals, runs the program
# with the build's bin folder as its working folder and counts it as passed
# when it exits 0.
#
# Peers (each prints its pseudo-terminal's slave path as its first line):
#   sim           <linux build dir>/bin/rfreader-sim, the reader simulator
#   sim/F1+F2     the simulator with --fault F1 --fault F2 (e.g. sim/silent)
#   pty_peer      windows/pty_peer.py, a line echo for the serial-layer test
#   none          no peer: the port must not exist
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

# --- Exports: each kit DLL exports exactly its ELF exports, by plain name. ---
# DLL           version script (relative to the source tree)
export_table=(
    "zarvel.dll   readerlink/src/zarvel.map"
    "brisal.dll   keycard/src/brisal.map"
    "mwic_32.dll  contactreader/src/mwic_32.map"
)
source_dir=$(cd "$here/.." && pwd)
for row in "${export_table[@]}"; do
    read -r dll map <<<"$row"
    if [ -z "$objdump" ]; then
        fail "exports of $dll: i686-w64-mingw32-objdump not found"
        continue
    fi
    if [ ! -f "$bin/$dll" ]; then
        fail "exports of $dll: $bin/$dll not built"
        continue
    fi
    want=$(sed -e 's|/\*.*\*/||g' -e 's|#.*||' "$source_dir/$map" |
        tr '\n' ' ' | sed -e 's/.*global://' -e 's/local:.*//' |
        tr ';' '\n' | tr -d ' \t' | grep -v '^$' | sort)
    have=$("$objdump" -p "$bin/$dll" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
    missing=$(comm -23 <(echo "$want") <(echo "$have") | tr '\n' ' ')
    extra=$(comm -13 <(echo "$want") <(echo "$have") | tr '\n' ' ')
    if [ -z "$missing$extra" ]; then
        pass "exports of $dll: the $(echo "$want" | wc -l) names of $map"
    else
        fail "exports of $dll differ from $map: missing [ ${missing}] extra [ ${extra}]"
    fi
done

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
    sim | sim/*)
        command=("$linux_dir/bin/rfreader-sim")
        [ -x "${command[0]}" ] || {
            echo "reader simulator not built: ${command[0]} (cmake --build --preset default)"
            return 1
        }
        if [[ $name == sim/* ]]; then
            local fault
            IFS='+' read -ra faults <<<"${name#sim/}"
            for fault in "${faults[@]}"; do command+=(--fault "$fault"); done
        fi
        ;;
    pty_peer) command=(python3 "$here/pty_peer.py") ;;
    *)
        echo "unknown peer '$name' in $manifest"
        return 1
        ;;
    esac
    local out=$work/peer-${name//\//-}.out
    "${command[@]}" >"$out" 2>"${out%.out}.err" &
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
        sed 's/^/    /' "${out%.out}.err"
        return 1
    fi
    peer_path[$name]=$path
}

current_map=""
run=0
while read -r program ports arguments; do
    [ -n "$program" ] || continue
    run=$((run + 1))
    name="$program${arguments:+ $arguments}"
    log=$work/$run-${program%.exe}.log
    if [ ! -f "$bin/$program" ]; then
        fail "$name: not built in $bin"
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
        fail "$name: $problem"
        continue
    fi
    if [ "${maps[*]}" != "$current_map" ]; then
        if ! "$here/wine-prefix.sh" "$mingw_dir" "${maps[@]}" >/dev/null; then
            fail "$name: could not map ${maps[*]}"
            current_map=""
            continue
        fi
        current_map="${maps[*]}"
    fi

    read -ra argv <<<"${arguments:-}"
    started=$(date +%s%N)
    (cd "$bin" && timeout "$timeout_s" wine "$program" "${argv[@]}" </dev/null) >"$log" 2>&1
    rc=$?
    ms=$((($(date +%s%N) - started) / 1000000))
    sed 's/^/    /' "$log"
    if [ $rc -eq 0 ]; then
        pass "$name [$ports] (${ms} ms)"
    elif [ $rc -eq 124 ]; then
        fail "$name [$ports]: no result after ${timeout_s} s"
    else
        fail "$name [$ports]: exit code $rc (${ms} ms; log in $log)"
    fi
done <"$manifest"

echo "wine: $passed passed, $failed failed"
[ $failed -eq 0 ]

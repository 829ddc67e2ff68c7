#!/usr/bin/env bash
# Runs the Windows test programs of a MinGW build under Wine.
#
#   run-wine-tests.sh <mingw build dir> <linux build dir>
#
# Checks that need no Wine come first: every DLL and program of the build
# imports nothing but Windows' own DLLs and the kit's, each kit DLL exports
# exactly the names windows/exports.txt lists for it, undecorated, and
# brisal.dll imports zarvel.dll and mwic_32.dll.
#
# The MinGW build lists its test runs in wine-tests.txt, one per line:
#   [NAME=VALUE ...] <program.exe> COMn=<peer>[,COMn=<peer>...] [arguments...]
# For each run this script starts the peers it names (each distinct peer once
# per run of the script), maps the COM ports of a private Wine prefix
# (<mingw build dir>/wineprefix) to their pseudo-terminals, runs the program
# with the build's bin folder as its working folder and the NAME=VALUE
# settings in its environment (Wine hands the Unix environment to Windows
# programs), and counts it as passed when it exits 0.
#
# Peers (each prints its pseudo-terminal's slave path as its first line):
#   sim           <linux build dir>/bin/rfreader-sim, the reader simulator
#   sim/F1+F2     the simulator with --fault F1 --fault F2 (e.g. sim/silent)
#   sim:T:S       the simulator with a fresh virtual tag of type T (em4100,
#                 em4150, t5557, ds1991, ds1992) and serial S (hex) in its
#                 field, made with rfreader-sim --new-tag; the tag file (in
#                 <mingw build dir>/wine-run/tags) keeps what the tests write
#   pty_peer      windows/pty_peer.py, a line echo for the serial-layer test
#   none          no peer: the port must not exist
#
# Ends with the line "N passed, N failed". When Wine cannot start, it prints
# why and skips the Wine runs (exit status from the checks before), except
# when the environment variable CI is set, where a skip fails (exit 1).
# A 64-bit build (target processor x86_64) runs under 64-bit Wine
# in its own prefix; a 32-bit one under 32-bit Wine.
# Environment: WINE_TEST_TIMEOUT, seconds one program may run (default 300).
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
if grep -qs 'CMAKE_SYSTEM_PROCESSOR "x86_64"' "$mingw_dir"/CMakeFiles/*/CMakeSystem.cmake; then
    triple=x86_64-w64-mingw32
    export WINEARCH=win64
    export KIT_WINE=${KIT_WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
else
    triple=i686-w64-mingw32
    export WINEARCH=win32
    export KIT_WINE=${KIT_WINE:-wine}
fi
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
    echo "SKIP: the Windows test programs did not run: $1"
    if [ -n "${CI:-}" ]; then
        echo "CI is set: the Windows tests must run here, so a skip is a failure"
        failed=$((failed + 1))
    fi
    echo "$passed passed, $failed failed"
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
program_pid=
cleanup() {
    if [ -n "$program_pid" ]; then
        kill "$program_pid" 2>/dev/null # timeout passes it on to the program
        wait "$program_pid" 2>/dev/null
    fi
    for name in "${!peer_pid[@]}"; do
        kill "${peer_pid[$name]}" 2>/dev/null
        wait "${peer_pid[$name]}" 2>/dev/null
    done
    if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# --- Imports: the DLLs and programs need nothing but Windows and the kit. ---
objdump=$(command -v $triple-objdump || true)
system_dlls=" kernel32.dll msvcrt.dll user32.dll advapi32.dll gdi32.dll ntdll.dll ws2_32.dll winscard.dll ole32.dll shell32.dll mswsock.dll bcrypt.dll crypt32.dll "
if [ -z "$objdump" ]; then
    fail "imports: $triple-objdump not found (package binutils-mingw-w64-${triple%%-*})"
elif ! compgen -G "$bin/*.exe" >/dev/null && ! compgen -G "$bin/*.dll" >/dev/null; then
    fail "imports: nothing built in $bin"
else
    bad=""
    for file in "$bin"/*.dll "$bin"/*.exe; do
        [ -e "$file" ] || continue
        if ! "$objdump" -p "$file" >/dev/null 2>&1; then
            bad+=" $(basename "$file")->(unreadable by $(basename "$objdump"))"
            continue
        fi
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

# --- Exports: each kit DLL exports exactly its interface, by plain name. ---
# The list is windows/exports.txt; a decorated name (_name@N, name@N) or a
# stray internal symbol shows up as extra, a name lost from a .def file as
# missing.
export_list=$here/exports.txt
for dll in zarvel.dll brisal.dll mwic_32.dll $([ -f "$bin/keycardkit.dll" ] && echo keycardkit.dll); do
    if [ -z "$objdump" ]; then
        fail "exports of $dll: $triple-objdump not found"
        continue
    fi
    if [ ! -f "$bin/$dll" ]; then
        fail "exports of $dll: $bin/$dll not built"
        continue
    fi
    want=$(awk -v dll="$dll" '$1 == dll { print $2 }' "$export_list" | sort)
    aliases=$(awk -v dll="$dll" '$1 == dll && $3 == "alias" { print $2 }' "$export_list" | wc -l)
    have=$("$objdump" -p "$bin/$dll" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
    missing=$(comm -23 <(echo "$want") <(echo "$have") | tr '\n' ' ')
    extra=$(comm -13 <(echo "$want") <(echo "$have") | tr '\n' ' ')
    if [ -z "$want" ]; then
        fail "exports of $dll: no names listed in $export_list"
    elif [ -z "$missing$extra" ]; then
        pass "exports of $dll: the $(echo "$want" | wc -l) names of exports.txt ($aliases alias), undecorated"
    else
        fail "exports of $dll differ from exports.txt: missing [ ${missing}] extra [ ${extra}]"
    fi
done

# brisal.dll links both reader libraries by name: loading it loads them.
if [ -n "$objdump" ] && [ -f "$bin/brisal.dll" ]; then
    kit_imports=""
    while read -r dll; do
        [[ $system_dlls == *" $dll "* ]] || kit_imports+="$dll "
    done < <("$objdump" -p "$bin/brisal.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' |
        tr '[:upper:]' '[:lower:]' | sort)
    if [ "$kit_imports" = "mwic_32.dll zarvel.dll " ]; then
        pass "brisal.dll imports zarvel.dll and mwic_32.dll by name"
    else
        fail "brisal.dll should import zarvel.dll and mwic_32.dll besides the system, imports [ ${kit_imports}]"
    fi
fi

# --- Wine and its prefix. ---
if ! command -v "$KIT_WINE" >/dev/null; then
    skip_all "$KIT_WINE is not installed (run scripts/setup-wine.sh as root)"
fi
WINEPREFIX=$("$here/wine-prefix.sh" "$mingw_dir") ||
    skip_all "Wine cannot create a prefix in $mingw_dir (see $mingw_dir/wineprefix.log)"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if ! "$KIT_WINE" cmd /c exit 0 >/dev/null 2>&1; then
    skip_all "Wine cannot start a program in $WINEPREFIX"
fi

if [ ! -f "$manifest" ]; then
    fail "no test list $manifest (configure with the mingw32 preset)"
    echo "$passed passed, $failed failed"
    exit 1
fi

# Starts a peer once per run and records its pseudo-terminal in peer_path.
start_peer() {
    local name=$1 command=()
    case $name in
    sim | sim/* | sim:*)
        command=("$linux_dir/bin/rfreader-sim")
        [ -x "${command[0]}" ] || {
            echo "reader simulator not built: ${command[0]} (cmake --build --preset default)"
            return 1
        }
        local base=${name%%/*}
        if [[ $name == */* ]]; then
            local fault
            IFS='+' read -ra faults <<<"${name#*/}"
            for fault in "${faults[@]}"; do command+=(--fault "$fault"); done
        fi
        if [[ $base == sim:* ]]; then
            local type serial extra tag
            IFS=':' read -r _ type serial extra <<<"$base"
            if [ -z "$type" ] || [ -z "$serial" ] || [ -n "$extra" ]; then
                echo "peer '$name': expected sim:<tag type>:<serial>"
                return 1
            fi
            mkdir -p "$work/tags"
            tag=$work/tags/$type-$serial.json
            if ! "${command[0]}" --new-tag "$type" --serial "$serial" --tag "$tag" --force \
                >"$work/tags/$type-$serial.log" 2>&1; then
                echo "peer '$name': rfreader-sim --new-tag failed:"
                sed 's/^/    /' "$work/tags/$type-$serial.log"
                return 1
            fi
            command+=(--tag "$tag")
        fi
        ;;
    pty_peer) command=(python3 "$here/pty_peer.py") ;;
    *)
        echo "unknown peer '$name' in $manifest"
        return 1
        ;;
    esac
    local out=$work/peer-${name//[\/:]/-}.out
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
while read -ra words; do
    [ ${#words[@]} -gt 0 ] || continue
    # Leading NAME=VALUE words are the run's environment settings.
    settings=()
    while [ ${#words[@]} -gt 0 ] && [[ ${words[0]} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
        settings+=("${words[0]}")
        words=("${words[@]:1}")
    done
    program=${words[0]:-}
    ports=${words[1]:-}
    argv=("${words[@]:2}")
    arguments=${argv[*]}
    run=$((run + 1))
    name="${settings[*]:+${settings[*]} }$program${arguments:+ $arguments}"
    if [[ $program != *.exe ]] || [ -z "$ports" ]; then
        fail "line $run of $manifest: expected [NAME=VALUE ...] <program.exe> <port map> [arguments]"
        continue
    fi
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

    started=$(date +%s%N)
    # In the background and waited for, so that a signal to this script ends
    # the run at once (the exit trap stops Wine) instead of after the program.
    (cd "$bin" && exec env "${settings[@]}" timeout "$timeout_s" "$KIT_WINE" "$program" "${argv[@]}" \
        </dev/null) >"$log" 2>&1 &
    program_pid=$!
    wait "$program_pid"
    rc=$?
    program_pid=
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

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]

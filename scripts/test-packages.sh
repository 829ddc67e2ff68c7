#!/usr/bin/env bash
# Tests the kit as integrators get it. Makes the packages (scripts/package.sh,
# which reuses build/default, build/mingw32 and build/mingw64), then:
#
#   - lintian reports no error on the Debian packages;
#   - the packages, unpacked into a folder, refer to neither the build nor
#     the source tree (no run path, no path in any file);
#   - keycard runs from the runtime and tools packages alone (no development
#     links) and issues a virtual EM4150 tag of the packaged simulator, and
#     the form's run-time libraries are in the runtime package;
#   - a C program built against the unpacked development package, once with
#     pkg-config and once with find_package(KeycardKit), writes and reads a
#     key through the simulator;
#   - the 64-bit DLLs pass the Windows test programs and the export check
#     under 64-bit Wine (windows/run-wine-tests.sh build/mingw64);
#   - a C program that declares the exports itself with __stdcall and links
#     the SDK's x86 import libraries (zarvel.lib, brisal.lib) writes and
#     reads a key under 32-bit Wine; the same source with the x64 import
#     libraries under 64-bit Wine.
#
# Ends with "N passed, N failed"; exits non-zero when a check failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build/package-tests
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started)) s"; }

rm -rf "$work"
mkdir -p "$work"
scripts/setup-wine.sh >/dev/null || echo "test-packages: Wine could not be installed; its runs will fail"
# The 64-bit Windows build with its test programs (package.sh needs only
# the DLLs).
[ -f build/mingw64/CMakeCache.txt ] || cmake --preset mingw64 >/dev/null
cmake --build --preset mingw64 >/dev/null || {
    echo "test-packages: the mingw64 build failed"
    echo "0 passed, 1 failed"
    exit 1
}
echo "test-packages: build/mingw64 built ($(elapsed))"

sims=()
wine64_pid=""
cleanup() {
    for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null; done
    [ -z "$wine64_pid" ] || kill "$wine64_pid" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT

# The 64-bit Wine prefix is made (about 40 s) while the packages are. The
# Wine tests themselves run alone at the end: their serial writes have
# millisecond time-outs, which a busy machine can miss.
WINEARCH=win64 windows/wine-prefix.sh build/mingw64 >"$work/wine64-prefix.log" 2>&1 &
wine64_pid=$!

scripts/package.sh || {
    echo "test-packages: scripts/package.sh failed"
    echo "0 passed, 1 failed"
    exit 1
}
echo "test-packages: packages made ($(elapsed))"

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "PASS $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAIL $1"
    [ -z "${2:-}" ] || sed 's/^/    /' "$2" | tail -n 20
}
# check <name> <command...>: runs the command, its output to a log.
check() {
    local name=$1 log=$work/check-$((passed + failed + 1)).log
    shift
    if "$@" >"$log" 2>&1; then pass "$name"; else fail "$name" "$log"; fi
}


debs=("$root"/build/packages/*.deb)
sdk_zip=$(ls "$root"/build/packages/*-windows-sdk.zip)

check "lintian: no error on ${#debs[@]} packages" \
    lintian --fail-on error --suppress-tags no-manual-page "${debs[@]}"

# Everything unpacked, and the runtime and tools packages alone.
full=$work/full
runtime=$work/runtime
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$full"; done
for deb in "$root"/build/packages/libkeycardkit[0-9]*.deb "$root"/build/packages/keycardkit-tools_*.deb \
    "$root"/build/packages/tovix_*.deb; do
    dpkg-deb -x "$deb" "$runtime"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
full_lib=$full/usr/lib/$multiarch
runtime_lib=$runtime/usr/lib/$multiarch

no_tree_paths() {
    local hits
    hits=$(grep -rlF -e "$root" "$full" || true)
    [ -z "$hits" ] || {
        echo "files naming $root: $hits"
        return 1
    }
    local file bad=""
    while read -r file; do
        if readelf -d "$file" 2>/dev/null | grep -qE 'RPATH|RUNPATH'; then bad+=" $file"; fi
    done < <(find "$full" -type f \( -path '*/bin/*' -o -name '*.so*' \))
    [ -z "$bad" ] || {
        echo "run paths in:$bad"
        return 1
    }
}
check "packages: no file names the build or source tree, no run path" no_tree_paths

runtime_only() {
    if compgen -G "$runtime_lib/*.so" >/dev/null; then
        echo "development links in the runtime package: $(ls "$runtime_lib"/*.so)"
        return 1
    fi
    local soname
    for soname in libbrisal.so.1 libmwic_32.so.1 libzarvel.so.1; do
        [ -e "$runtime_lib/$soname" ] || {
            echo "$soname (loaded by name by the form) is not in the runtime package"
            return 1
        }
    done
    # Brisal names the other two libraries by their SONAME.
    local needed
    needed=$(readelf -d "$runtime_lib/libbrisal.so.1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
        grep -E 'zarvel|mwic' | sort | tr '\n' ' ')
    [ "$needed" = "libmwic_32.so.1 libzarvel.so.1 " ] || {
        echo "libbrisal.so.1 needs [ $needed], not the SONAMEs libmwic_32.so.1 libzarvel.so.1"
        return 1
    }
    LD_LIBRARY_PATH=$runtime_lib "$runtime/usr/bin/keycard" --help | grep -q write-key
}
check "runtime: keycard --help without the development files; Brisal needs SONAMEs; the form's libraries present" runtime_only

# A reader simulator of the tools package with a fresh EM4150 tag on COM1.
sim=$runtime/usr/bin/rfreader-sim
"$sim" --new-tag em4150 --serial 5EC0A001 --tag "$work/em4150.json" >/dev/null
"$sim" --tag "$work/em4150.json" >"$work/sim.out" 2>"$work/sim.err" &
sims+=($!)
for _ in $(seq 50); do
    [ -s "$work/sim.out" ] && break
    sleep 0.1
done
pty=$(head -n1 "$work/sim.out")
export ZARVEL_COM1=$pty ZARVEL_COM2=/nonexistent ZARVEL_COM3=/nonexistent ZARVEL_COM4=/nonexistent

check "runtime: keycard issues the tag through the packaged libraries" \
    env LD_LIBRARY_PATH="$runtime_lib" "$runtime/usr/bin/keycard" init-tag --card em4150 --port COM1

tovix_starts() {
    # Still running after 3 s: it started and showed its form offscreen.
    LD_LIBRARY_PATH=$runtime_lib QT_QPA_PLATFORM=offscreen timeout 3 "$runtime/usr/bin/tovix"
    [ $? -eq 124 ]
}
check "runtime: tovix starts offscreen from the packages" tovix_starts

pkgconfig_consumer() {
    local flags
    flags=$(PKG_CONFIG_PATH=$full_lib/pkgconfig pkg-config --cflags --libs brisal) || return 1
    echo "pkg-config --cflags --libs brisal: $flags"
    # The .pc file finds its prefix from its own folder.
    local include
    include=$(PKG_CONFIG_PATH=$full_lib/pkgconfig pkg-config --variable=includedir brisal)
    [ "$(realpath "$include")" = "$full/usr/include" ] || {
        echo "includedir $include is not the unpacked prefix's $full/usr/include"
        return 1
    }
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer-pkgconfig" \
        integration/tests/consumer.c $flags || return 1
    LD_LIBRARY_PATH=$full_lib "$work/consumer-pkgconfig" "COM1:9600,N,8,1"
}
check "consumer (C, pkg-config) writes and reads a key" pkgconfig_consumer

cmake_consumer() {
    cmake -S integration/tests -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$full/usr" \
        -DCMAKE_BUILD_TYPE=Release || return 1
    cmake --build "$work/cmake-consumer" || return 1
    LD_LIBRARY_PATH=$full_lib "$work/cmake-consumer/kit-consumer" "COM1:9600,N,8,1"
}
check "consumer (C, find_package KeycardKit) writes and reads a key" cmake_consumer

# The Windows SDK and the import-library consumers.
unzip -q "$sdk_zip" -d "$work/sdk"
sdk=$(ls -d "$work"/sdk/*/)
sdk_contents() {
    local folder file
    for folder in x86 x64; do
        for file in zarvel.dll brisal.dll mwic_32.dll zarvel.lib brisal.lib mwic_32.lib \
            libzarvel.dll.a libbrisal.dll.a libmwic_32.dll.a zarvel.def brisal.def mwic_32.def; do
            [ -f "$sdk/$folder/$file" ] || {
                echo "missing $folder/$file"
                return 1
            }
        done
    done
    [ -f "$sdk/README.md" ] && [ -f "$sdk/include/brisal.h" ] && [ -f "$sdk/include/kit_abi.h" ]
}
check "SDK zip: x86/ and x64/ with DLLs, import libraries, .def files; include/, README" sdk_contents

# import_consumer <x86|x64> <mingw build dir> <compiler>: builds the consumer
# against the SDK folder's import libraries and runs it beside its DLLs in
# that build's Wine prefix, COM1 mapped to the simulator.
import_consumer() {
    local folder=$1 build=$2 compiler=$3 out=$work/import-$1 arch=win32 loader=wine
    if [ "$folder" = x64 ]; then
        arch=win64
        loader=$(command -v wine64 || echo /usr/lib/wine/wine64)
    fi
    mkdir -p "$out"
    "$compiler" -std=c11 -Wall -Wextra -Werror -Wno-attributes -static-libgcc \
        -o "$out/import_consumer.exe" integration/tests/import_consumer.c \
        "$sdk/$folder/zarvel.lib" "$sdk/$folder/brisal.lib" || return 1
    cp "$sdk/$folder"/*.dll "$out/"
    (
        flock 9
        prefix=$(WINEARCH=$arch windows/wine-prefix.sh "$build" COM1="$pty" COM2= COM3= COM4=) ||
            exit 1
        export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all
        cd "$out" && timeout 120 "$loader" import_consumer.exe
        status=$?
        wineserver -k 9>&- 2>/dev/null
        exit $status
    ) 9>"$build/wineprefix.lock"
}
check "consumer (C, __stdcall, x86 zarvel.lib/brisal.lib) writes and reads a key under 32-bit Wine" \
    import_consumer x86 build/mingw32 i686-w64-mingw32-gcc-win32

wait "$wine64_pid" || echo "test-packages: no 64-bit Wine prefix: $(cat "$work/wine64-prefix.log")"
wine64_pid=""
echo "test-packages: the 64-bit Windows tests under Wine ($(elapsed))"
windows/run-wine-tests.sh build/mingw64 build/default >"$work/wine64-tests.log" 2>&1
wine64_status=$?
grep -E '^(PASS|FAIL|SKIP)' "$work/wine64-tests.log" | sed 's/^/    /'
if [ $wine64_status -eq 0 ]; then
    pass "64-bit DLLs: the Windows test programs and export check under 64-bit Wine ($(tail -n1 "$work/wine64-tests.log"))"
else
    fail "64-bit DLLs under 64-bit Wine: $(tail -n1 "$work/wine64-tests.log") (log in $work/wine64-tests.log)"
fi

check "consumer (C, x64 zarvel.lib/brisal.lib) writes and reads a key under 64-bit Wine" \
    import_consumer x64 build/mingw64 x86_64-w64-mingw32-gcc-win32

echo "test-packages: $(elapsed) in all"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]

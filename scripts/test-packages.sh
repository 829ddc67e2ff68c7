#!/usr/bin/env bash
# Tests the kit as integrators get it. Makes the packages (scripts/package.sh,
# which reuses build/default, build/mingw32 and build/mingw64), then:
#
#   - lintian reports no error on the Debian packages;
#   - the packages, unpacked into a folder, refer to neither the build nor
#     the source tree (no run path, no path in any file);
#   - keycard runs from the runtime and tools packages alone (no development
#     links), issues a virtual EM4150 tag of the packaged simulator and
#     writes and reads keys on it and on an SLE4442 card image, and the
#     form's run-time libraries are in the runtime package;
#   - the python3-keycardkit and libkeycardkit-cil packages write and read a
#     key on that tag with the runtime package's libraries;
#   - the keycardd package holds the program, the systemd unit and the
#     sample config as a conffile, depends on the runtime package and
#     libsqlite3; apt-get resolves every package (simulated); keycardd from
#     the runtime and keycardd packages checks the sample config and
#     encodes and reads a key over HTTP on the simulator;
#   - a C program built against the unpacked development package, once with
#     pkg-config and once with find_package(KeycardKit), writes and reads a
#     key through the simulator; programs linked with pkg-config's link lines
#     in both orders reach Zarvel's and mwic_32's auto_init each in its own
#     library (integration/tests/link_orders.sh);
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

# keycard of the tools package through the front-desk layer, which finds the
# libraries by their SONAMEs: a verified key write and a read on the issued
# tag, and the same on an SLE4442 card image that keycard issues with the
# packaged mwic-card.
keycard_runtime() { env LD_LIBRARY_PATH="$runtime_lib" "$runtime/usr/bin/keycard" "$@"; }
runtime_keys() {
    local image=$work/sle4442.json card read
    keycard_runtime new-card --card sle4442 --card-image "$image" --serial 11223344 || return 1
    for card in em4150 sle4442; do
        keycard_runtime write-key --card "$card" --port COM1 --card-image "$image" --room 12 \
            --from "26-12-12 14:00" --to "98-12-14 12:00" | tee "$work/write-$card.out" || return 1
        grep -q "verified     yes" "$work/write-$card.out" || return 1
        read=$(keycard_runtime read-key --card "$card" --port COM1 --card-image "$image" --json) ||
            return 1
        echo "$read"
        grep -q '"room":"12"' <<<"$read" && grep -q '"to":"98-12-14 12:00"' <<<"$read" || return 1
    done
}
check "runtime: keycard writes and reads keys (EM4150, SLE4442) from the runtime and tools packages" \
    runtime_keys

# The bindings' packages on the runtime package's libraries: a verified key
# write and a read on the tag issued above, from Python and from .NET (Mono).
python_package() {
    PYTHONPATH=$full/usr/lib/python3/dist-packages KEYCARDKIT_LIBDIR=$runtime_lib /usr/bin/python3 - <<'PY'
import datetime, keycardkit as kk
with kk.RfReader("COM1") as reader:
    key = kk.Key(room=14, valid_to=datetime.datetime(2030, 12, 14, 12, 0))
    assert kk.write_key(reader, kk.Card.EM4150, key).verified
    assert kk.read_key(reader, kk.Card.EM4150) == key
PY
}
check "python3-keycardkit: writes and reads a key with the packaged libraries" python_package

cil_package() {
    local dir=$work/cil
    mkdir -p "$dir" && cp "$full"/usr/lib/cli/keycardkit/KeycardKit.dll* "$dir/" || return 1
    cat >"$dir/Program.cs" <<'CS'
using System;
using KeycardKit;
static class Program {
    static int Main() {
        using (var reader = new RfReader("COM1")) {
            var key = new Key { Room = 15, ValidTo = new DateTime(2030, 12, 14, 12, 0, 0) };
            if (!Encoder.WriteKey(reader, Card.Em4150, key).Verified) return 1;
            return Encoder.ReadKey(reader, Card.Em4150).Equals(key) ? 0 : 1;
        }
    }
}
CS
    mcs -out:"$dir/Program.exe" -r:"$dir/KeycardKit.dll" "$dir/Program.cs" &&
        LD_LIBRARY_PATH=$runtime_lib mono "$dir/Program.exe"
}
check "libkeycardkit-cil: a C# program writes and reads a key with the packaged libraries" cil_package

tovix_starts() {
    # Still running after 3 s: it started and showed its form offscreen.
    LD_LIBRARY_PATH=$runtime_lib QT_QPA_PLATFORM=offscreen timeout 3 "$runtime/usr/bin/tovix"
    [ $? -eq 124 ]
}
check "runtime: tovix starts offscreen from the packages" tovix_starts

# keycardd: its package as dpkg sees it, then the program from the runtime
# and keycardd packages alone.
keycardd_deb=$(ls "$root"/build/packages/keycardd_*.deb)
service=$work/service
for deb in "$root"/build/packages/libkeycardkit[0-9]*.deb "$keycardd_deb"; do
    dpkg-deb -x "$deb" "$service"
done
service_lib=$service/usr/lib/$multiarch
keycardd_package() {
    local version depends
    dpkg-deb -c "$keycardd_deb"
    version=$(dpkg-deb -f "$keycardd_deb" Version)
    depends=$(dpkg-deb -f "$keycardd_deb" Depends)
    echo "Depends: $depends"
    [ -x "$service/usr/sbin/keycardd" ] && [ -f "$service/lib/systemd/system/keycardd.service" ] || {
        echo "no /usr/sbin/keycardd or /lib/systemd/system/keycardd.service"
        return 1
    }
    dpkg-deb --ctrl-tarfile "$keycardd_deb" | tar -xO ./conffiles | grep -qx /etc/keycardd/keycardd.toml || {
        echo "/etc/keycardd/keycardd.toml is not a conffile"
        return 1
    }
    grep -q "libkeycardkit[0-9]* (= $version)" <<<"$depends" && grep -q libsqlite3 <<<"$depends" || {
        echo "Depends names neither the runtime package at $version nor libsqlite3"
        return 1
    }
    # The state folder the unit makes is where the sample keeps token and journal.
    grep -qx "StateDirectory=keycardd" "$service/lib/systemd/system/keycardd.service" &&
        [ "$(grep -cE '^(token_file|journal) = "/var/lib/keycardd/' "$service/etc/keycardd/keycardd.toml")" = 2 ] || {
        echo "the unit's StateDirectory and the sample's token_file and journal disagree"
        return 1
    }
}
check "keycardd package: program, unit, sample config as a conffile, computed dependencies" keycardd_package

# apt resolves every package's dependencies (a simulation: nothing is installed).
check "packages: apt-get would install all ${#debs[@]} (simulated)" \
    apt-get install --simulate --no-install-recommends "${debs[@]}"

check "keycardd: --check-config passes the installed sample config" \
    env LD_LIBRARY_PATH="$service_lib" "$service/usr/sbin/keycardd" \
    --config "$service/etc/keycardd/keycardd.toml" --check-config

# keycardd of the package encodes and reads a key over HTTP on the packaged
# simulator's tag, with a config like the sample's (any free port, state in
# a folder of the test's).
keycardd_serves() {
    local run=$work/keycardd url="" token pid status
    mkdir -p "$run"
    sed -e 's|^listen = .*|listen = "127.0.0.1:0"|' -e "s|/var/lib/keycardd/|$run/|" \
        -e 's|^card_wait_ms = .*|card_wait_ms = 5000|' \
        "$service/etc/keycardd/keycardd.toml" >"$run/keycardd.toml"
    LD_LIBRARY_PATH=$service_lib "$service/usr/sbin/keycardd" --config "$run/keycardd.toml" \
        2>"$run/keycardd.log" &
    pid=$!
    sims+=("$pid")
    for _ in $(seq 100); do
        url=$(grep -o 'http://127.0.0.1:[0-9]*' "$run/keycardd.log" | head -n1)
        [ -n "$url" ] || ! kill -0 "$pid" 2>/dev/null && break
        sleep 0.1
    done
    status=1
    if [ -n "$url" ]; then
        token=$(cat "$run/token")
        curl -sS --max-time 30 -H "Authorization: Bearer $token" -w '\nHTTP %{http_code}\n' \
            -d '{"reader": "desk-rf", "card": "em4150", "key": {"room": 12, "valid_from": "2026-12-12T14:00", "valid_to": "2098-12-14T12:00"}}' \
            "$url/v1/keys" >"$run/encode.out"
        curl -sS --max-time 30 -H "Authorization: Bearer $token" -w '\nHTTP %{http_code}\n' \
            "$url/v1/readers/desk-rf/key?card=em4150" >"$run/read.out"
        cat "$run/encode.out" "$run/read.out"
        grep -q '^HTTP 201' "$run/encode.out" && grep -q '"verified": *true' "$run/encode.out" &&
            grep -q '^HTTP 200' "$run/read.out" && grep -q '"room": *12' "$run/read.out" &&
            status=0
    fi
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
    cat "$run/keycardd.log"
    return $status
}
check "keycardd: from the packages, encodes and reads a key over HTTP on the simulator" keycardd_serves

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

# Zarvel and mwic_32 share auto_init and dv_beep: with the link lines of the
# packaged .pc files, in both orders, each call reaches its own library.
link_orders() {
    PKG_CONFIG_PATH=$full_lib/pkgconfig integration/tests/link_orders.sh "$work/link-orders" \
        "$full_lib" "$runtime/usr/bin"
}
check "consumers (C, pkg-config) in both link orders open each reader with its own auto_init" link_orders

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

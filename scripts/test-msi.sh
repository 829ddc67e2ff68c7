#!/usr/bin/env bash
# The Windows installer under Wine, used as a hotel's IT would use it:
#
#   test-msi.sh [MSI]
#
# MSI defaults to build/packages/KeycardKit-<version>-x64.msi (scripts/package.sh).
# Without one the script makes it from build/mingw64 (windows/installer/
# make-msi.sh); while that build has no keycardd.exe, with
# windows/service_probe.exe installed as keycardd.exe (a stand-in on
# keycardd's SCM code), and says so.
#
# In a fresh 64-bit Wine prefix (build/msi-test/wineprefix), with COM1
# mapped to the reader simulator (a virtual EM4150 tag) and COM2..COM4 absent:
#   - msiinfo/msidump: the MSI holds the files and registers the service;
#   - msiexec /i /qn installs into Program Files\KeycardKit, registers the
#     service keycardd (manual start) and an uninstaller entry;
#   - sc start without a config: the service stops with the reason in its
#     log and a service-specific exit code, not silently;
#   - with a config in %ProgramData%\KeycardKit: sc start reaches RUNNING
#     (polled with sc query: Wine's net start reports success even when the
#     service dies at once); sc stop reaches STOPPED after a clean stop;
#   - with keycardd.exe: the installed keycard.exe issues the EM4150 tag; from
#     Linux, curl on the loopback gets /v1/health, encodes a key on the tag
#     ("verified": true), reads it and finds it in the journal; a reader on
#     an absent COM port is 503 "unreachable"; a second keycardd.exe on the
#     same journal refuses to start; after the stop the installed keycard.exe
#     reads the same record; keycardd.exe journal verify finds the chain whole;
#   - a second start finds what the first left in %ProgramData%\KeycardKit
#     (the journal) and serves it over TLS (a certificate made here);
#   - an MSI of the next version upgrades the installed one in place (one
#     product, the service registered, the data kept);
#   - msiexec /x removes the programs and the service and keeps
#     %ProgramData%\KeycardKit (config, token, journal).
# Wine's own limits: its winscard.dll is a stub (no PC/SC reader here), and
# it does not enforce the ACLs the service sets on its token; both need a
# real Windows host.
#
# Debian's wineserver exits shortly after the last ordinary Wine program and
# takes a running service with it, so a persistent server (wineserver -p)
# holds the prefix for the whole run and wineserver -k ends it.
#
# Ends with "N passed, N failed" and the MSI's size and the install and
# start times; exits non-zero when a check failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
work=$root/build/msi-test
build=$root/build/mingw64
started=$(date +%s)

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "PASS $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAIL $1"
    [ -z "${2:-}" ] || [ ! -f "$2" ] || sed 's/^/    /' "$2" | tail -n 20
}
finish() {
    echo "test-msi: $(($(date +%s) - started)) s in all"
    echo "$passed passed, $failed failed"
    [ $failed -eq 0 ]
    exit
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

for tool in wixl msiinfo msidump wineserver x86_64-w64-mingw32-strip; do
    command -v "$tool" >/dev/null || {
        fail "$tool not found (scripts/setup.sh, scripts/setup-wine.sh install it)"
        finish
    }
done
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || {
    fail "64-bit Wine not found (scripts/setup-wine.sh)"
    finish
}
[ -x build/default/bin/rfreader-sim ] || {
    fail "no reader simulator in build/default (cmake --build --preset default --target rfreader-sim)"
    finish
}

# --- The MSI ---
rm -rf "$work"
mkdir -p "$work"
msi=${1:-}
if [ -z "$msi" ]; then
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt" 2>/dev/null)
    msi=build/packages/KeycardKit-$version-x64.msi
fi
probe=no
if [ ! -f "$msi" ]; then
    [ -f "$build/CMakeCache.txt" ] || cmake --preset mingw64 >/dev/null
    targets=(zarvel brisal mwic_32 keycardkit)
    # Read whole: grep -q would end the pipe early, which pipefail reports.
    known=$(cmake --build "$build" --target help 2>/dev/null)
    for target in keycard mwic-card keycardd; do
        if grep -qx "\.\.\. $target" <<<"$known"; then
            targets+=("$target")
        fi
    done
    make_args=()
    if [[ " ${targets[*]} " != *" keycardd "* ]]; then
        echo "test-msi: build/mingw64 has no keycardd.exe: the MSI installs windows/service_probe.exe as keycardd.exe"
        targets+=(service_probe)
        make_args=(--service-program "$build/bin/service_probe.exe")
        probe=yes
    fi
    echo "test-msi: no $msi; making one from build/mingw64"
    cmake --build "$build" -j 2 --target "${targets[@]}" >"$work/build.log" 2>&1 || {
        fail "the mingw64 build failed" "$work/build.log"
        finish
    }
    msi=$work/$(basename "$msi")
    windows/installer/make-msi.sh "$build" "$msi" "${make_args[@]}" >"$work/make-msi.log" 2>&1 || {
        fail "make-msi.sh failed" "$work/make-msi.log"
        finish
    }
fi
msi=$(cd "$(dirname "$msi")" && pwd)/$(basename "$msi")
msi_size=$(stat -c %s "$msi")

mkdir -p "$work/dump"
msidump -d "$work/dump" -t "$msi" >/dev/null 2>&1
product_code=$(awk -F'\t' '$1 == "ProductCode" { print $2 }' "$work/dump/Property.idt" 2>/dev/null | tr -d '\r')
msi_contents() {
    msiinfo suminfo "$msi" && cat "$work/dump/ServiceInstall.idt" "$work/dump/ServiceControl.idt" || return 1
    awk -F'\t' '$2 == "keycardd" && $5 == 3 && $11 == "--service" { found = 1 } END { exit !found }' \
        "$work/dump/ServiceInstall.idt" || {
        echo "no ServiceInstall row for keycardd, demand start, --service"
        return 1
    }
    local file
    for file in zarvel.dll brisal.dll mwic_32.dll keycardkit.dll keycardd.exe keycardd.sample.toml brisal.h \
        keycardkit.h zarvel.lib; do
        cut -f3 "$work/dump/File.idt" | grep -qE "(^|\|)$file\$" || {
            echo "no $file in the File table"
            return 1
        }
    done
    [ -n "$product_code" ]
}
if msi_contents >"$work/contents.log" 2>&1; then
    pass "MSI: $(basename "$msi") ($msi_size bytes) holds the files and the service keycardd (demand start)"
else
    fail "MSI: files or service missing" "$work/contents.log"
fi

# --- The reader simulator and a fresh prefix ---
sim_pid=""
cleanup() {
    [ -z "${WINEPREFIX:-}" ] || wineserver -k >/dev/null 2>&1
    [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null
    wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

sim=build/default/bin/rfreader-sim
"$sim" --new-tag em4150 --serial 5EC0A023 --tag "$work/em4150.json" >/dev/null
"$sim" --tag "$work/em4150.json" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 50); do
    [ -s "$work/sim.out" ] && break
    sleep 0.1
done
pty=$(head -n1 "$work/sim.out")

prefix_started=$(date +%s%N)
WINEPREFIX=$(KIT_WINE=$wine windows/wine-prefix.sh "$work" COM1="$pty" COM2= COM3= COM4= 2>"$work/prefix.log") || {
    fail "no fresh 64-bit Wine prefix" "$work/prefix.log"
    finish
}
export WINEPREFIX
# wine-prefix.sh left a server that stays a minute; this run's server stays
# until wineserver -k.
wineserver -k >/dev/null 2>&1
wineserver -w
wineserver -p
echo "test-msi: fresh prefix $WINEPREFIX in $(ms_since "$prefix_started") ms"

drive_c=$WINEPREFIX/drive_c
install_dir="$drive_c/Program Files/KeycardKit"
data_dir=$drive_c/ProgramData/KeycardKit
winpath() { echo "Z:${1//\//\\}"; }
w() { "$wine" "$@"; }

# --- Install ---
install_started=$(date +%s%N)
w msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$work/install.log")" >"$work/msiexec-i.out" 2>&1
install_rc=$?
install_ms=$(ms_since "$install_started")
installed() {
    [ $install_rc -eq 0 ] || {
        echo "msiexec /i exited $install_rc"
        return 1
    }
    local file
    for file in zarvel.dll brisal.dll mwic_32.dll keycardkit.dll keycardd.exe keycardd.sample.toml SDK/include/brisal.h \
        SDK/lib/brisal.lib SDK/lib/libbrisal.dll.a SDK/README.md; do
        [ -f "$install_dir/$file" ] || {
            echo "missing Program Files/KeycardKit/$file"
            ls -R "$drive_c/Program Files" | head -n 40
            return 1
        }
    done
}
if installed >"$work/installed.log" 2>&1; then
    pass "msiexec /i /qn installs into Program Files\\KeycardKit (${install_ms} ms)"
else
    fail "msiexec /i /qn" "$work/installed.log"
fi

# The service's key as the SCM keeps it (Wine's sc has no qc), and the
# product's uninstaller entry.
service_key='HKLM\System\CurrentControlSet\Services\keycardd'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
registered() {
    local service
    service=$(w reg query "$service_key" | tr -d '\r') || return 1
    echo "$service"
    grep -Eq 'Start +REG_DWORD +0x3$' <<<"$service" &&
        grep -Eq 'ImagePath +REG_SZ +"?C:\\Program Files\\KeycardKit\\keycardd.exe"? --service$' <<<"$service" || {
        echo "not a demand-start service running keycardd.exe --service"
        return 1
    }
    w reg query "$uninstall_key\\$1" || {
        echo "no uninstaller entry $1"
        return 1
    }
}
if registered "$product_code" >"$work/registered.log" 2>&1; then
    pass "the service keycardd is registered (demand start, --service), with an uninstaller entry"
else
    fail "service registration or uninstaller entry" "$work/registered.log"
fi

# sc query keycardd, until the state is one of the given ones; prints it.
service_state() { w sc query keycardd 2>&1 | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
wait_state() {
    local want=$1 state=""
    for _ in $(seq 600); do
        state=$(service_state)
        [[ " $want " == *" $state "* ]] && break
        sleep 0.1
    done
    echo "$state"
}

# --- A start without a config ---
no_config() {
    w sc start keycardd
    local state
    state=$(wait_state "STOPPED RUNNING")
    w sc query keycardd
    [ "$state" = STOPPED ] || {
        echo "state $state without a config"
        return 1
    }
    w sc query keycardd | tr -d '\r' | grep -Eq 'WIN32_EXIT_CODE *: *1066' || {
        echo "no service-specific exit code"
        return 1
    }
    local log=$data_dir/probe.log
    [ $probe = yes ] || log=$data_dir/keycardd.log
    grep -i 'keycardd.toml' "$log"
}
if no_config >"$work/no-config.log" 2>&1; then
    pass "without a config the start fails: STOPPED, a service-specific exit code, the reason in the log"
else
    fail "start without a config" "$work/no-config.log"
fi

# --- Start, stop, restart ---
mkdir -p "$data_dir"
# COM1 is the simulator; COM2 does not exist in the prefix.
cat >"$data_dir/keycardd.toml" <<EOF
listen = "127.0.0.1:0"
card_wait_ms = 5000

[[reader]]
name = "desk-rf"
kind = "rf"
port = "COM1"

[[reader]]
name = "desk-absent"
kind = "rf"
port = "COM2"
EOF

# The installed keycard.exe, from Linux.
keycard_exe() { w "C:\\Program Files\\KeycardKit\\keycard.exe" "$@"; }
if [ $probe = no ]; then
    # The fresh tag gets this installation's card password before the service
    # holds COM1.
    if keycard_exe issue-card --card em4150 --port COM1 >"$work/issue.log" 2>&1; then
        pass "the installed keycard.exe issues the EM4150 tag on COM1"
    else
        fail "keycard.exe issue-card" "$work/issue.log"
    fi
fi

start_service() {
    local begun state
    begun=$(date +%s%N)
    w sc start keycardd
    state=$(wait_state "RUNNING STOPPED")
    start_ms=$(ms_since "$begun")
    w sc query keycardd
    [ "$state" = RUNNING ]
}
stop_service() {
    w sc stop keycardd
    local state
    state=$(wait_state STOPPED)
    w sc query keycardd
    [ "$state" = STOPPED ]
}

start_ms=0
if start_service >"$work/start1.log" 2>&1; then
    first_start_ms=$start_ms
    pass "sc start keycardd: RUNNING after ${start_ms} ms (sc query)"
else
    fail "sc start keycardd" "$work/start1.log"
fi
# curl from Linux to the service in Wine, on the loopback; the URL is the one
# the service logs (it listens on a free port). api_path names the request.
api() {
    local url
    url=$(grep -aoE 'https?://127.0.0.1:[0-9]*' "$data_dir/keycardd.log" | tail -n1)
    local tls=()
    [[ $url != https:* ]] || tls=(--cacert "$work/tls.crt")
    curl -sS --max-time 30 "${tls[@]}" -H "Authorization: Bearer $(tr -d '\r\n' <"$data_dir/token")" \
        -w '\nHTTP %{http_code}\n' "$@" "${url}${api_path}"
}
if [ $probe = no ]; then
    served() {
        api_path=/v1/health api || return 1
        api_path=/v1/keys api -d '{"reader": "desk-rf", "card": "em4150", "key": {"room": 12, "valid_from": "2026-12-12T14:00", "valid_to": "2030-12-14T12:00"}}' \
            >"$work/encode.out" || return 1
        cat "$work/encode.out"
        grep -q '^HTTP 201' "$work/encode.out" && grep -q '"verified": *true' "$work/encode.out" || return 1
        api_path='/v1/readers/desk-rf/key?card=em4150' api >"$work/read.out" || return 1
        cat "$work/read.out"
        grep -q '^HTTP 200' "$work/read.out" && grep -q '"room": *12' "$work/read.out" || return 1
        api_path='/v1/journal?limit=5' api >"$work/journal.out" || return 1
        cat "$work/journal.out"
        grep -q '^HTTP 200' "$work/journal.out" && grep -q '"room": *12' "$work/journal.out"
    }
    if served >"$work/served.log" 2>&1; then
        pass "from Linux over HTTP: health, an encode on the EM4150 (verified: true), its read, the journal"
    else
        fail "HTTP from Linux to the service" "$work/served.log"
    fi
    absent() {
        api_path='/v1/readers/desk-absent/key?card=em4150' api | tee /dev/stderr | grep '^HTTP 503' >/dev/null
    }
    # The service's two sentences of an unreachable reader.
    if absent >"$work/absent.log" 2>&1 && grep -qE 'does not answer|cannot be opened' "$work/absent.log"; then
        pass "a COM port that is absent is 503 unreachable ($(grep -oE 'does not answer|cannot be opened' "$work/absent.log" | head -n1))"
    else
        fail "the absent COM port" "$work/absent.log"
    fi
    second() {
        ! w "C:\\Program Files\\KeycardKit\\keycardd.exe" --config 'C:\ProgramData\KeycardKit\keycardd.toml'
    }
    if second >"$work/second.log" 2>&1 && grep -q 'in use by another keycardd' "$work/second.log"; then
        pass "a second keycardd.exe on the same journal refuses to start and says why"
    else
        fail "a second keycardd.exe" "$work/second.log"
    fi
fi
if [ $probe = yes ]; then
    # Outlives the moment Debian's wineserver would have gone.
    sleep 3
    if [ "$(service_state)" = RUNNING ] && grep -q 'running (start 1)' "$data_dir/probe.log"; then
        pass "probe: still RUNNING 3 s later, its first start recorded in %ProgramData%\\KeycardKit"
    else
        fail "probe: not running 3 s after the start" "$data_dir/probe.log"
    fi
fi

if stop_service >"$work/stop1.log" 2>&1 &&
    { [ $probe = no ] || grep -q 'stopped (a stop from the Service Control Manager)' "$data_dir/probe.log"; }; then
    pass "sc stop keycardd: STOPPED after a clean stop"
else
    fail "sc stop keycardd" "$work/stop1.log"
fi

if [ $probe = no ]; then
    same_key() {
        keycard_exe read-key --card em4150 --port COM1 --json | tr -d '\r' >"$work/keycard-read.json" ||
            return 1
        cat "$work/keycard-read.json"
        local http cli
        http=$(grep -o '"record": *"[0-9A-Fa-f]*"' "$work/read.out" | grep -o '[0-9A-Fa-f]\{48\}')
        cli=$(grep -o '"record": *"[0-9A-Fa-f]*"' "$work/keycard-read.json" | grep -o '[0-9A-Fa-f]\{48\}')
        echo "HTTP read: $http; keycard.exe: $cli"
        [ -n "$http" ] && [ "${http,,}" = "${cli,,}" ]
    }
    if same_key >"$work/same-key.log" 2>&1; then
        pass "the installed keycard.exe read-key shows the record the service wrote"
    else
        fail "keycard.exe read-key" "$work/same-key.log"
    fi
    # The journal's hash chain as the installed program checks it (SHA-256
    # from the static libsodium).
    verified() {
        w "C:\\Program Files\\KeycardKit\\keycardd.exe" --config 'C:\ProgramData\KeycardKit\keycardd.toml' \
            journal verify | tr -d '\r' | tee /dev/stderr | grep '^the journal holds: [1-9]' >/dev/null
    }
    if verified >"$work/verify.log" 2>&1; then
        pass "keycardd.exe journal verify finds the chain whole"
    else
        fail "keycardd.exe journal verify" "$work/verify.log"
    fi
fi

# The second start serves over TLS (the static OpenSSL of the Windows
# build): a certificate for 127.0.0.1 made here, which curl checks.
if [ $probe = no ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        -keyout "$data_dir/tls.key" -out "$work/tls.crt" >"$work/tls.log" 2>&1
    cp "$work/tls.crt" "$data_dir/tls.crt"
    sed -i '/^card_wait_ms/a tls_certificate = "tls.crt"\ntls_key = "tls.key"' "$data_dir/keycardd.toml"
fi
restarted() {
    start_service || return 1
    if [ $probe = yes ]; then
        grep -q 'running (start 2)' "$data_dir/probe.log"
    else
        grep -aq 'listening on https://127.0.0.1:' "$data_dir/keycardd.log" || return 1
        api_path='/v1/journal?limit=5' api | tee /dev/stderr | grep '"room": *12' >/dev/null
    fi
}
if restarted >"$work/start2.log" 2>&1 && stop_service >>"$work/start2.log" 2>&1; then
    if [ $probe = no ]; then
        pass "a second start finds what the first left in %ProgramData%\\KeycardKit, serves it over TLS, and stops"
    else
        pass "a second start finds what the first left in %ProgramData%\\KeycardKit, and stops"
    fi
else
    fail "restart" "$work/start2.log"
fi

# --- Upgrade: a newer MSI replaces the programs, keeps the data ---
IFS=. read -r major minor patch <<<"$(awk -F'\t' '$1 == "ProductVersion" { print $2 }' \
    "$work/dump/Property.idt" | tr -d '\r')"
next=$major.$minor.$((patch + 1))
next_msi=$work/KeycardKit-$next-x64.msi
next_args=(--version "$next")
[ $probe = no ] || next_args+=(--service-program "$build/bin/service_probe.exe")
upgraded() {
    windows/installer/make-msi.sh "$build" "$next_msi" "${next_args[@]}" || return 1
    mkdir -p "$work/dump-next"
    msidump -d "$work/dump-next" -t "$next_msi" >/dev/null || return 1
    next_code=$(awk -F'\t' '$1 == "ProductCode" { print $2 }' "$work/dump-next/Property.idt" | tr -d '\r')
    w msiexec /i "$(winpath "$next_msi")" /qn /l*v "$(winpath "$work/upgrade.log")" || {
        echo "msiexec /i $next exited $?"
        return 1
    }
    if w reg query "$uninstall_key\\$product_code" >/dev/null 2>&1; then
        echo "the older version $product_code is still installed beside $next"
        return 1
    fi
    registered "$next_code" || return 1
    w reg query "$uninstall_key\\$next_code" | grep -q "DisplayVersion.*$next" || return 1
    [ -f "$data_dir/keycardd.toml" ] || {
        echo "the upgrade lost %ProgramData%\\KeycardKit\\keycardd.toml"
        return 1
    }
    start_service && stop_service
}
next_code=""
if upgraded >"$work/upgraded.log" 2>&1; then
    pass "an upgrade to $next replaces $major.$minor.$patch (one product installed), the service starts and stops"
    product_code=$next_code
else
    fail "upgrade to $next" "$work/upgraded.log"
fi

uninstall_started=$(date +%s%N)
w msiexec /x "$product_code" /qn /l*v "$(winpath "$work/uninstall.log")" >"$work/msiexec-x.out" 2>&1
uninstall_rc=$?
uninstall_ms=$(ms_since "$uninstall_started")
uninstalled() {
    [ $uninstall_rc -eq 0 ] || {
        echo "msiexec /x exited $uninstall_rc"
        return 1
    }
    if [ -e "$install_dir/keycardd.exe" ] || [ -e "$install_dir/zarvel.dll" ]; then
        echo "programs left in Program Files\\KeycardKit:"
        ls -R "$install_dir"
        return 1
    fi
    if w sc query keycardd; then
        echo "the service is still registered"
        return 1
    fi
    [ -f "$data_dir/keycardd.toml" ] || {
        echo "%ProgramData%\\KeycardKit lost its config"
        return 1
    }
    if [ $probe = no ] && [ ! -s "$data_dir/journal.sqlite" ]; then
        echo "%ProgramData%\\KeycardKit lost its journal"
        return 1
    fi
    ls -l "$data_dir"
}
if uninstalled >"$work/uninstalled.log" 2>&1; then
    kept="%ProgramData%\\KeycardKit"
    [ $probe = yes ] || kept+=" and its journal"
    pass "msiexec /x removes the programs and the service, keeps $kept (${uninstall_ms} ms)"
else
    fail "msiexec /x" "$work/uninstalled.log"
fi

echo "test-msi: MSI $msi_size bytes; install ${install_ms} ms, first start ${first_start_ms:-?} ms, uninstall ${uninstall_ms} ms"
finish

#!/usr/bin/env bash
# Builds the kit from scratch and runs every test: the Windows DLLs under
# Wine, the packages and their consumers, the Windows installer under Wine,
# the whole suite under the address and undefined-behaviour sanitizers, the
# library tests under valgrind's memcheck, every fuzz target for 15 seconds,
# and last the Linux suite, whose
# CTest summary closes the run.
# Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# The Windows build's SQLite, OpenSSL and libsodium come from Debian's source
# packages (a few minutes of compiling, once per machine; build/deps). They
# are built here at the lowest priority while the Linux build and the first
# tests run, filling the time those leave the processors idle; the mingw64
# configure finds them, or builds what did not get done here and says why.
# Job control gives the builds a process group of their own, which a run
# that stops early ends; they stay in this session, whose scheduling group
# their low priority is measured against (a new session would get a share of
# its own).
mkdir -p build/deps
set -m
(
    for dep in sqlite openssl libsodium; do
        nice -n 19 "scripts/$dep-mingw.sh" x86_64-w64-mingw32-gcc-posix || exit 1
    done
) >build/deps/warm-up.log 2>&1 &
deps_warm_up=$!
set +m
trap 'kill -- "-$deps_warm_up" 2>/dev/null || true' EXIT

rm -rf build/default build/asan build/mingw64
cmake --preset default
cmake --build --preset default -j "$(nproc)"

echo "== The demo leaves nothing running =="
scripts/test-demo.sh

echo "== Windows DLLs under Wine =="
scripts/test-windows.sh

wait "$deps_warm_up" || echo "test: the Windows libraries were not all built ahead (build/deps/warm-up.log)"

echo "== Packages, the Windows SDK and their consumers (64-bit DLLs under Wine) =="
scripts/test-packages.sh

echo "== The Windows installer under Wine (msiexec, the service through the SCM) =="
scripts/test-msi.sh

echo "== Contact readers over PC/SC (pcscd, vpcd, virtual card) =="
scripts/test-pcsc.sh build/default

echo "== The suite under the sanitizers (preset asan) =="
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan

echo "== The library tests under valgrind memcheck =="
scripts/memcheck.sh build/default

echo "== Every fuzz target briefly (fuzz/run.sh; longer runs: fuzz/README.md) =="
FUZZ_PARALLEL=2 fuzz/run.sh 15

echo "== The Linux suite =="
ctest --preset default

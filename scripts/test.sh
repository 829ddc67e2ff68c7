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

rm -rf build/default build/asan build/mingw64
cmake --preset default
cmake --build --preset default -j "$(nproc)"

echo "== The demo leaves nothing running =="
scripts/test-demo.sh

echo "== Windows DLLs under Wine =="
scripts/test-windows.sh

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

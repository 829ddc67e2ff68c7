#!/usr/bin/env bash
# Cross-builds the Windows DLLs and test programs from scratch (build/mingw32)
# and runs the Windows tests under Wine against the Linux reader simulator of
# build/default (built here first when it is missing). Installs Wine and the
# MinGW toolchain when missing (scripts/setup-wine.sh).
#
# Ends with the Wine driver's line "N passed, N failed"; exits non-zero when a
# check failed, or when Wine could not run the tests and CI is set.
set -euo pipefail
cd "$(dirname "$0")/.."

# Without Wine the driver reports the skip (a failure on CI); the build
# below still needs the MinGW compilers, which scripts/setup.sh installs too.
if ! scripts/setup-wine.sh; then
    echo "test-windows: Wine could not be installed; the Wine runs will be skipped"
fi

if [ ! -x build/default/bin/rfreader-sim ]; then
    echo "test-windows: building the reader simulator in build/default"
    cmake --preset default >/dev/null
    cmake --build --preset default -j 2 --target rfreader-sim
fi

rm -rf build/mingw32
cmake --preset mingw32
cmake --build --preset mingw32
windows/run-wine-tests.sh build/mingw32 build/default

#!/usr/bin/env bash
# Builds the kit from scratch and runs every test. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

rm -rf build/default
cmake --preset default
cmake --build --preset default -j "$(nproc)"
ctest --preset default

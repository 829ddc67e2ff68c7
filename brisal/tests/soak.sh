#!/usr/bin/env bash
# The long soak: key writes and reads over faulty lines, at least 100,000
# exchanges, with the same seed every time. Builds the soak test if needed,
# runs it at low priority, and leaves its table in BUILD_DIR/soak-long.md.
#
#   brisal/tests/soak.sh [BUILD_DIR] [EXCHANGES] [LANES]
#
# BUILD_DIR defaults to build/soak (configured with -DKIT_BUILD_ENCODER=OFF
# when it does not exist yet), EXCHANGES to 100000, LANES to 16. Each lane
# is one simulator on its own pseudo-terminal; they wait on time-outs side
# by side, so more lanes finish sooner without costing more processor time.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build/soak}
exchanges=${2:-100000}
lanes=${3:-16}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DKIT_BUILD_ENCODER=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target brisal_soak_test -j 2

out="$build/soak-long.md"
echo "soak: $exchanges exchanges on $lanes lanes; the table goes to $out"
status=0
KIT_SOAK_EXCHANGES=$exchanges KIT_SOAK_LANES=$lanes \
    nice "$build/bin/brisal_soak_test" --gtest_color=no | tee "$build/soak-long.log" || status=$?
grep -E '^(soak:|\|)' "$build/soak-long.log" > "$out" || true
exit "$status"

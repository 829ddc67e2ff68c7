#!/usr/bin/env bash
# Times a verified key write through keycardd against the wire time of the
# write and its read-back, per RF card family, on reader simulators paced at
# 9600 baud (figure (e) of BENCHMARKS.md). Builds in build/bench as
# bench/run.sh does; the journal goes to build/bench/results (on disk, as in
# service).
#
#   service/bench/run.sh            30 calls each
#   REPS=100 service/bench/run.sh
#
# Exits 1 when a verified encode through the service takes more than LIMIT
# (1.02) times the wire time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/bench
results=$build/results
reps=${REPS:-30}
limit=${LIMIT:-1.02}

cmake -S "$root" -B "$build" -DKIT_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target service_bench keycardd >/dev/null
mkdir -p "$results"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$results/service_bench.txt"
"$build/bin/service_bench" --reps "$reps" --journal-dir "$results" | tee -a "$results/service_bench.txt"
over=$(awk -v l="$limit" '$1 == "SERVICE" && $5 > l {print $2 " x" $5}' "$results/service_bench.txt")
if [ -n "$over" ]; then
  echo "service_bench: over the limit x$limit: $over" >&2
  exit 1
fi

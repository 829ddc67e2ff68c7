#!/usr/bin/env bash
# Reproduces the figures of BENCHMARKS.md: configures build/bench (Release,
# benchmarks on), builds the benchmark programs and the encoder, runs them
# and prints a summary. Full outputs go to build/bench/results/.
#
#   bench/run.sh                 everything
#   WIRE_REPS=500 SHOW_RUNS=30 bench/run.sh
#
# Exits 1 when a benchmark fails or a key operation's median wall time is
# more than WIRE_LIMIT (1.05) times its wire time.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
results=$build/results
wire_reps=${WIRE_REPS:-200}
show_runs=${SHOW_RUNS:-21}
wire_limit=${WIRE_LIMIT:-1.05}
jobs=${JOBS:-2}

# Release flags at -O2, as the shipped RelWithDebInfo build: GCC 12 at -O3
# reports a false -Wrestrict in the simulator, and warnings are errors.
cmake -S "$root" -B "$build" -DKIT_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" >/dev/null
targets=(pacing_test protocol_bench wire_bench records_bench)
available=$(cmake --build "$build" --target help)
for optional in tovix show_time; do # Qt 6; libx11-dev
  if grep -qw "$optional" <<<"$available"; then targets+=("$optional"); fi
done
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null
mkdir -p "$results"
bin=$build/bin

machine() {
  echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu:     $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), nproc $(nproc)"
  echo "memory:  $(free -h | awk '/^Mem:/ {print $2}')"
  echo "kernel:  $(uname -sr)"
  echo "load:    $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "compiler: $(c++ --version | head -n1)"
}
machine | tee "$results/machine.txt"
echo

echo "== pacing test (the simulator paces its line) =="
"$bin/pacing_test" --gtest_brief=1 >"$results/pacing_test.txt" 2>&1 || {
  cat "$results/pacing_test.txt"
  exit 1
}
tail -n1 "$results/pacing_test.txt"
echo

echo "== (a) frame protocol CPU cost (median of 5 repetitions) =="
"$bin/protocol_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 >"$results/protocol_bench.txt" 2>&1
grep '_median' "$results/protocol_bench.txt" | awk '{printf "  %-42s cpu %8s %s\n", $1, $4, $5}'
echo

echo "== (b) key operations at 9600 baud, paced simulator, $wire_reps calls each =="
"$bin/wire_bench" --reps "$wire_reps" | tee "$results/wire_bench.txt" | grep -v '^WIRE'
echo "  (simulator not paced, software cost alone:)"
"$bin/wire_bench" --reps "$wire_reps" --unpaced | tee "$results/wire_bench_unpaced.txt" |
  awk '/^WIRE/ {printf "  %-12s mean %.3f ms  median %.3f ms\n", $2, $5, $6}'
echo

echo "== (c) rdrec_c64 over a full AT24C64 (1015 records) =="
"$bin/records_bench" >"$results/records_bench.txt" 2>&1
grep -E '^BM_' "$results/records_bench.txt" | sed 's/^/  /'
echo

show=""
if [[ -x $bin/show_time && -x $bin/tovix ]] && command -v xvfb-run >/dev/null; then
  echo "== (d) tovix start to shown window (Xvfb, $show_runs runs, first one cold) =="
  xvfb-run -a -s "-screen 0 1280x1024x24" "$bin/show_time" --runs "$show_runs" --name Form1 \
    -- "$bin/tovix" >"$results/show_time.txt" 2>&1
  show=$(awk '/^SHOW/ {printf "median %s ms (min %s, max %s)", $2, $3, $4}' "$results/show_time.txt")
  cold=$(awk '/^COLD/ {print $2}' "$results/show_time.txt")
  echo "  warm: $show; cold first run: $cold ms"
else
  echo "== (d) skipped: needs show_time (libx11-dev), tovix (Qt 6) and xvfb-run =="
fi
echo

echo "== summary =="
status=0
while read -r _ op bytes wire mean median rmean rmedian; do
  # The verdict is on the median; the mean also carries whatever the machine's
  # other work did to a few calls (see BENCHMARKS.md), so it only warns.
  verdict=ok
  if awk -v r="$rmedian" -v l="$wire_limit" 'BEGIN {exit !(r > l)}'; then
    verdict="OVER $wire_limit"
    status=1
  elif awk -v r="$rmean" -v l="$wire_limit" 'BEGIN {exit !(r > l)}'; then
    verdict="ok (mean over $wire_limit: outliers, load $(cut -d' ' -f1 /proc/loadavg))"
  fi
  printf '  %-12s %3d bytes, wire %7.3f ms, mean %7.3f ms (x%s), median %7.3f ms (x%s)  %s\n' \
    "$op" "$bytes" "$wire" "$mean" "$rmean" "$median" "$rmedian" "$verdict"
done < <(grep '^WIRE' "$results/wire_bench.txt")
grep '^BM_rdrec_c64_full_card/' "$results/records_bench.txt" | sed -E 's/.*[[:space:]]([0-9.]+) ms[[:space:]]+([0-9.]+) ms.*per_record=([^ ]+).*srd_24c64_calls=([0-9]+).*/  rdrec_c64: \1 ms a call (cpu \2 ms), \3 a record, \4 srd_24c64 calls/'
# Through PC/SC only under bench/run-pcsc.sh (it needs pcscd and the virtual card).
grep '^BM_rdrec_c64_full_card_pcsc.*apdus=' "$results/records_bench.txt" | sed -E 's/.*[[:space:]]([0-9.]+) ms[[:space:]]+([0-9.]+) ms.*apdus=([0-9]+).*/  rdrec_c64 through PC\/SC: \1 ms a call, \3 commands to the card/' || true
[[ -n $show ]] && echo "  tovix shown: $show"
exit $status

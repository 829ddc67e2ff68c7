#!/usr/bin/env bash
# Builds the libFuzzer targets from scratch with clang in build/fuzz and runs
# each for a fixed time.
#
#   fuzz/run.sh [seconds per target]      (default 600)
#
# Environment:
#   FUZZ_PARALLEL  targets run at once (default 1; 2 on a 2-core machine at most)
#   FUZZ_TARGETS   the targets to run (default all, space-separated)
#
# After the runs, each target's inputs are replayed through a coverage build of
# it, and the line and branch coverage of the code under test is printed (the
# full reports are in build/fuzz/coverage/).
#
# Each target starts from its seed corpus (fuzz/corpus/<target>) and its kept
# findings (fuzz/regressions/<target>), and from the work corpus of earlier runs
# in build/fuzz/corpus-work/<target>, where new inputs go; nothing is written
# into fuzz/. A finding lands in build/fuzz/findings/<target>/ and makes the
# script exit non-zero. Once its cause is fixed, keep it as a regression case:
# copy it into fuzz/regressions/<target>/ under a name that says what it broke.
# rm -rf build/fuzz to start with no work corpus.
set -euo pipefail

seconds=${1:-600}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: fuzz/run.sh [seconds per target]" >&2
  exit 2
fi
parallel=${FUZZ_PARALLEL:-1}
targets=(${FUZZ_TARGETS:-reply_parser_fuzz frame_roundtrip_fuzz hex_utils_fuzz key_fields_fuzz
  pms_record_fuzz pms_link_fuzz http_key_request_fuzz})

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

# clang, its libFuzzer runtime and the coverage tools, from Debian's packages.
missing=()
for p in clang libclang-rt-14-dev llvm-14; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "fuzz: installing ${missing[*]}"
  sudo=
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A fresh build; the work corpus of earlier runs is kept.
mkdir -p "$build"
find "$build" -mindepth 1 -maxdepth 1 ! -name corpus-work -exec rm -rf {} +
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIT_DEBUG_INFO=lines \
  -DKIT_BUILD_FUZZERS=ON \
  -DKIT_PARTS="readerlink;contactreader;encoder;fuzz" \
  -DKIT_BUILD_ENCODER=OFF \
  -DKIT_BUILD_TESTS=OFF >"$build/configure.log"
nice cmake --build "$build" -j2 --target "${targets[@]}" "${targets[@]/%/_coverage}"

# Every kept finding and seed still passes before fuzzing starts.
ctest --test-dir "$build/fuzz" --output-on-failure

mkdir -p "$build/logs"
run_target() {
  local t=$1
  mkdir -p "$build/corpus-work/$t" "$build/findings/$t"
  local inputs=("$build/corpus-work/$t" "$root/fuzz/corpus/$t")
  [[ -d $root/fuzz/regressions/$t ]] && inputs+=("$root/fuzz/regressions/$t")
  # -rss_limit_mb and -timeout make a leak of memory or a hang a finding too.
  nice "$build/bin/$t" "${inputs[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
    >"$build/logs/$t.log" 2>&1
}

echo "fuzz: ${#targets[@]} targets, $seconds s each, $parallel at a time; logs in $build/logs"
pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
done
wait || true

# Per target: runs, speed, coverage, corpus size, findings.
status=0
printf '%-22s %12s %9s %6s %7s %7s %8s\n' target runs execs/s cov ft corpus findings
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  # A run stopped by a finding prints no final stats: its last status line counts.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=${runs:-$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")}
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  findings=$(find "$build/findings/$t" -type f | wc -l)
  printf '%-22s %12s %9s %6s %7s %7s %8s\n' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" \
    "${ft:-?}" "${corp:-?}" "$findings"
  if ((findings > 0)) || ! grep -q '^Done [0-9]* runs' "$log"; then
    status=1
    echo "  finding: see $log" >&2
    find "$build/findings/$t" -type f -printf '  %p\n' >&2
  fi
done

# The files each target is there to test.
declare -A tested=(
  [reply_parser_fuzz]="readerlink/src/frame.cpp"
  [frame_roundtrip_fuzz]="readerlink/src/frame.cpp"
  [hex_utils_fuzz]="readerlink/src/util.cpp readerlink/src/hexutil.cpp"
  [key_fields_fuzz]="encoder/src/fields.cpp"
  [pms_record_fuzz]="pmslink/src/record.cpp"
  [pms_link_fuzz]="pmslink/src/link.cpp pmslink/src/keys.cpp"
  [http_key_request_fuzz]="service/src/key_request.cpp service/src/http/strict_json.cpp"
)
echo
echo "coverage of the code under test by seeds, kept findings and work corpus:"
mkdir -p "$build/coverage"
for t in "${targets[@]}"; do
  inputs=("$build/corpus-work/$t" "$root/fuzz/corpus/$t")
  [[ -d $root/fuzz/regressions/$t ]] && inputs+=("$root/fuzz/regressions/$t")
  rm -f "$build/coverage/$t".prof*
  LLVM_PROFILE_FILE="$build/coverage/$t.profraw" \
    "$build/bin/${t}_coverage" "${inputs[@]}" -runs=0 >/dev/null 2>&1 || true
  llvm-profdata-14 merge -sparse "$build/coverage/$t.profraw" -o "$build/coverage/$t.profdata"
  files=()
  for f in ${tested[$t]:-}; do files+=("$root/$f"); done
  llvm-cov-14 report "$build/bin/${t}_coverage" -instr-profile="$build/coverage/$t.profdata" \
    "${files[@]}" >"$build/coverage/$t.txt"
  awk -v t="$t" -v root="$root/" '$1 ~ /\.cpp$/ {
      file = $1; sub(root, "", file)
      printf "%-22s %-30s lines %7s  branches %7s\n", t, file, $10, $13 }' "$build/coverage/$t.txt"
done
exit $status

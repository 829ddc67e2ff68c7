#!/usr/bin/env bash
# Runs the library tests under valgrind's memcheck: any leak or invalid access
# fails the run. Usage: scripts/memcheck.sh [build dir] (default build/default,
# which must be built).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bin=$build/bin

if ! command -v valgrind >/dev/null; then
  echo "memcheck: valgrind is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi

# name | environment | gtest filter (timing tests are left out: valgrind
# slows the code, not the reader's time-outs). The allocation-failure tests
# are not run here: valgrind brings its own operator new, so their failing
# heap never fails. The soak test is too long for it.
runs=(
  "zarvel_parser_test||*"
  "zarvel_utilities_test||*"
  "zarvel_tag_commands_test||*"
  "zarvel_tag_roundtrip_test||*"
  "zarvel_link_test||-*Deadline*:*silent*:*cr_before*:*no_cr*:*AutoOpenFinds*"
  "zarvel_line_rate_test||-*LongestReplyOnASlowLine*"
  "brisal_crc_test||*"
  "brisal_rf_test||*"
  "brisal_contact_test||*"
  "brisal_contact_fake_test|LD_LIBRARY_PATH=$build/fake|*"
  "brisal_guard_test|LD_LIBRARY_PATH=$build/brisal/tests/throwing|*"
  "brisal_symbol_isolation_test|LD_LIBRARY_PATH=$build/lib|*"
  "brisal_issue_test||*"
  "frontdesk_key_test||*"
  "frontdesk_rf_test||*"
  "frontdesk_contact_fake_test|LD_LIBRARY_PATH=$build/fake|*"
  "keycardkit_test||-*SilentReader*"
  "mwic_32_tests||*"
  "mwic_apdu_tests||*"
)

passed=0
failed=0
for run in "${runs[@]}"; do
  IFS='|' read -r name environment filter <<<"$run"
  if [[ ! -x $bin/$name ]]; then
    echo "memcheck: $bin/$name is not built" >&2
    failed=$((failed + 1))
    continue
  fi
  log=$build/memcheck-$name.log
  if env $environment valgrind --quiet --error-exitcode=99 --leak-check=full \
      --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
      --log-file="$log" "$bin/$name" --gtest_filter="$filter" >"$log.out" 2>&1; then
    echo "memcheck: $name clean"
    passed=$((passed + 1))
  else
    echo "memcheck: $name FAILED (see $log and $log.out)"
    failed=$((failed + 1))
  fi
done
echo "memcheck: $passed passed, $failed failed"
[[ $failed -eq 0 ]]

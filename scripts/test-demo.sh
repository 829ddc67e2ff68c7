#!/usr/bin/env bash
# Runs scripts/demo.sh to its end, then interrupts it with SIGINT, SIGTERM
# and SIGHUP once its reader simulators serve, and checks after each run that
# no simulator it started is left running. Needs build/default built (the
# demo's own build step then has nothing to do). Runs without a display.
# Ends with "N passed, N failed"; exits non-zero when a check failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
run=$root/run/demo
logs=$root/build/default/test-demo
mkdir -p "$logs"
passed=0
failed=0

# Pids of reader simulators serving a tag of run/demo: only the demo starts
# those.
leftovers() { pgrep -f -- "rfreader-sim --tag $run/" || true; }

# stop PIDS...: ends processes by id, after a check found them.
stop() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
}

check() {
  local name=$1 left
  left=$(leftovers)
  if [[ -n $left ]]; then
    echo "FAIL $name: left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" | tr '\n' ';')"
    # shellcheck disable=SC2086
    stop $left
    failed=$((failed + 1))
  else
    echo "PASS $name"
    passed=$((passed + 1))
  fi
}

# A demo still running when this script ends (interrupted) is ended too.
demo=
end_demo() {
  if [[ -n $demo ]]; then
    kill -TERM "$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
  fi
}
trap end_demo EXIT
trap 'exit 130' INT TERM HUP

before=$(leftovers)
if [[ -n $before ]]; then
  echo "test-demo: simulators of an earlier demo were still running; stopping them"
  # shellcheck disable=SC2086
  stop $before
fi

# To the end.
rm -rf "$run"
if env -u DISPLAY scripts/demo.sh >"$logs/finished.log" 2>&1; then
  check "finished demo leaves nothing running"
else
  echo "FAIL the demo failed (log: $logs/finished.log)"
  failed=$((failed + 1))
  check "failed demo leaves nothing running"
fi

# Interrupted once both simulators serve. A background job of a script
# starts with SIGINT ignored; env --default-signal gives the demo the
# disposition it has when started from a terminal.
for signal in INT TERM HUP; do
  rm -rf "$run"
  env -u DISPLAY --default-signal="$signal" scripts/demo.sh >"$logs/$signal.log" 2>&1 &
  demo=$!
  serving=0
  for _ in $(seq 600); do
    if [[ $(head -n1 "$run/t5557-reader.out" 2>/dev/null || true) == /dev/* ]]; then
      serving=1
      break
    fi
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
  done
  if ((!serving)); then
    echo "FAIL SIG$signal: the demo's simulators never served (log: $logs/$signal.log)"
    failed=$((failed + 1))
  fi
  kill -"$signal" "$demo" 2>/dev/null || true
  ended=0
  for _ in $(seq 300); do
    if ! kill -0 "$demo" 2>/dev/null; then
      ended=1
      break
    fi
    sleep 0.1
  done
  if ((!ended)); then
    echo "FAIL SIG$signal: the demo did not end within 30 s"
    failed=$((failed + 1))
    kill -KILL "$demo" 2>/dev/null || true
  fi
  wait "$demo" 2>/dev/null || true
  demo=
  check "demo interrupted by SIG$signal leaves nothing running"
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

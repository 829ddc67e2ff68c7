#!/usr/bin/env bash
# Runs the tests that need a PC/SC contact reader (CTest label pcsc) against
# pcscd with vsmartcard's virtual reader (vpcd) and the kit's virtual memory
# card (contactreader/tests/pcsc/memcard.py).
#
# pcscd and the card run in a network namespace of their own whose only
# interface is its loopback: vpcd listens on every address of the namespace
# it runs in, so nothing outside can reach it. pcscd reads its own reader
# configuration (a folder under the run folder); its socket is the system's
# (/run/pcscd), which pcsc-lite 1.9 does not let a private instance move, so
# a pcscd already running is stopped for the run (systemd units) or makes the
# run fail (anything else). Everything started here is stopped at the end,
# also on failure or interrupt.
#
# Usage: scripts/test-pcsc.sh [build folder]   (default build/default)
# With KIT_PCSC_COMMAND set it runs that command line instead of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

if [[ $(id -u) -ne 0 ]]; then
  exec sudo --preserve-env=PATH "$0" "$@"
fi

# One run at a time on this machine: pcscd's socket is shared.
exec 9>/run/kit-test-pcsc.lock
flock -w 600 9 || { echo "test-pcsc: another run holds /run/kit-test-pcsc.lock" >&2; exit 1; }

run=$(mktemp -d /tmp/kit-pcsc-XXXXXX)
netns=kit-pcsc-$$
pids=()
restart_units=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  ip netns delete "$netns" 2>/dev/null || true
  if ((${#restart_units[@]})); then
    systemctl start "${restart_units[@]}" || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A pcscd of the system's: systemd's units are stopped for the run and
# started again after it; any other one is not ours to stop.
if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
  for unit in pcscd.socket pcscd.service; do
    if systemctl is-active --quiet "$unit"; then
      restart_units+=("$unit")
    fi
  done
  if ((${#restart_units[@]})); then
    systemctl stop pcscd.socket pcscd.service
  fi
fi
if [[ -f /run/pcscd/pcscd.pid ]] && kill -0 "$(cat /run/pcscd/pcscd.pid)" 2>/dev/null; then
  echo "test-pcsc: a pcscd (pid $(cat /run/pcscd/pcscd.pid)) is running; stop it first" >&2
  exit 1
fi

mkdir -p "$run/reader.conf.d"
cat >"$run/reader.conf.d/vpcd" <<CONF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    0x8C7B
CONF

ip netns add "$netns"
ip netns exec "$netns" ip link set lo up

ip netns exec "$netns" pcscd --foreground --config "$run/reader.conf.d" >"$run/pcscd.log" 2>&1 &
pids+=($!)
ip netns exec "$netns" python3 contactreader/tests/pcsc/memcard.py --port 35963 \
  --control "$run/memcard.sock" >"$run/memcard.log" 2>&1 &
pids+=($!)

# Both are ready when their sockets are there (polled, at most 10 s).
for _ in $(seq 100); do
  [[ -S /run/pcscd/pcscd.comm && -S $run/memcard.sock ]] && break
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { cat "$run"/*.log >&2; echo "test-pcsc: a service died" >&2; exit 1; }
  done
  sleep 0.1
done
if [[ ! -S /run/pcscd/pcscd.comm || ! -S $run/memcard.sock ]]; then
  cat "$run"/*.log >&2
  echo "test-pcsc: pcscd or the virtual card did not start within 10 s" >&2
  exit 1
fi

export MWIC_TEST_MEMCARD=$run/memcard.sock
status=0
if [[ -n ${KIT_PCSC_COMMAND:-} ]]; then
  # Another program to run with the card (bench/run-pcsc.sh).
  $KIT_PCSC_COMMAND || status=$?
else
  ctest --test-dir "$build" -L pcsc --output-on-failure || status=$?
fi
if ((status)); then
  echo "== pcscd log ==" >&2
  tail -n 40 "$run/pcscd.log" >&2
  echo "== virtual card log ==" >&2
  tail -n 40 "$run/memcard.log" >&2
fi
exit "$status"

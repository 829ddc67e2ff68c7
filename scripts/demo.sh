#!/usr/bin/env bash
# The main job on the embedded default: builds the kit, starts the reader
# simulator and runs the reader commands against it. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >&2

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

bin=build/default/bin
run=run/demo
rm -rf "$run"
mkdir -p "$run"

"$bin/rfreader-sim" >"$run/sim.out" 2>"$run/sim.err" &
sim=$!
trap 'kill $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [[ -s $run/sim.out ]] && break
  sleep 0.1
done
port=$(head -n1 "$run/sim.out")
echo "reader simulator on $port (COM1)"

ZARVEL_COM1=$port "$bin/zarvel-demo"

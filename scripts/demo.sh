#!/usr/bin/env bash
# The main job on the embedded default: builds the kit, starts two reader
# simulators (a virtual EM4150 tag on COM1, a virtual T5557 tag on COM2) and
# a virtual SLE4442 card in the contact reader, writes a guest key to each
# with the keycard command, reads each back and shows the fields side by
# side. With a display, it then opens the encoder form on the contact card.
# Everything it creates lives under run/demo, which each run starts afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh >&2
echo "building (build/default) ..."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

bin=$root/build/default/bin
run=$root/run/demo
rm -rf "$run"
mkdir -p "$run"
echo "demo folder: $run"

# Every simulator started here stops when the demo ends: at the end, on an
# error, or when interrupted (Ctrl-C, a hang-up, kill).
sims=()
stop_sims() {
  local pid
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A simulator ends within a moment of SIGTERM; one that does not is killed.
  for _ in $(seq 50); do
    local running=0
    for pid in "${sims[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
    ((running)) || break
    sleep 0.1
  done
  for pid in "${sims[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${sims[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_sims EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# start_sim NAME TAGFILE: starts a simulator and sets sim_port to its
# pseudo-terminal. It runs in the script's own shell (never in a command
# substitution), so that the simulator's pid reaches the exit trap.
start_sim() {
  "$bin/rfreader-sim" --tag "$2" >"$run/$1.out" 2>"$run/$1.log" &
  sims+=($!)
  sim_port=
  for _ in $(seq 50); do
    sim_port=$(head -n1 "$run/$1.out" 2>/dev/null || true)
    [[ $sim_port == /dev/* ]] && return 0
    kill -0 "${sims[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: the reader simulator $1 did not start (see $run/$1.log)" >&2
  exit 1
}

"$bin/rfreader-sim" --new-tag em4150 --serial 1A2B3C4D --tag "$run/em4150-tag.json" >/dev/null
"$bin/rfreader-sim" --new-tag t5557 --serial 55667788 --tag "$run/t5557-tag.json" >/dev/null
export ZARVEL_COM1 ZARVEL_COM2 ZARVEL_COM3=/nonexistent ZARVEL_COM4=/nonexistent
start_sim em4150-reader "$run/em4150-tag.json"
ZARVEL_COM1=$sim_port
start_sim t5557-reader "$run/t5557-tag.json"
ZARVEL_COM2=$sim_port
export MWIC_CARD=$run/sle4442-card.json
echo "RF reader with an EM4150 tag on COM1 ($ZARVEL_COM1)"
echo "RF reader with a T5557 tag on COM2 ($ZARVEL_COM2)"
echo "contact reader with an SLE4442 card: $MWIC_CARD"

echo
echo "== Reader control on COM1 =="
"$bin/zarvel-demo"

echo
echo "== Issuing the cards for this installation =="
"$bin/keycard" init-tag --card em4150 --port COM1
"$bin/keycard" init-tag --card t5557 --port COM2
"$bin/keycard" new-card --card sle4442 --serial 11223344

# A stay from today 14:00 to noon in two days: a key that has already ended
# is refused.
guest=(--card-type 1 --hotel 333033 --area 2 --floor 5 --room 12 --card-serial 3
       --floor-count 0 --from "$(date +%y-%m-%d) 14:00" --to "$(date -d '+2 days' +%y-%m-%d) 12:00"
       --time-from 00:00 --time-to 23:59)
echo
echo "== Writing a guest key to each card =="
"$bin/keycard" write-key --card em4150 --port COM1 "${guest[@]}" | tail -n1
"$bin/keycard" write-key --card t5557 --port COM2 "${guest[@]}" | tail -n1
"$bin/keycard" write-key --card sle4442 "${guest[@]}" | tail -n1

echo
echo "== Reading each key back =="
"$bin/keycard" read-key --card em4150 --port COM1 >"$run/em4150.txt"
"$bin/keycard" read-key --card t5557 --port COM2 >"$run/t5557.txt"
"$bin/keycard" read-key --card sle4442 >"$run/sle4442.txt"
{
  printf '  %-12s %-26s %-26s %s\n' "" EM4150 T5557 SLE4442
  paste -d'|' "$run/em4150.txt" "$run/t5557.txt" "$run/sle4442.txt" |
    awk -F'|' '{
      if ($1 ~ /^read-key/) {
        split($1, a, ": "); split($2, b, ": "); split($3, c, ": ");
        printf "  %-12s %-26s %-26s %s\n", "result", a[2], b[2], c[2]; next }
      label = substr($1, 3, 12);
      if (label ~ /^record/) { r1 = substr($1, 16); r2 = substr($2, 16); r3 = substr($3, 16); next }
      printf "  %-12s %-26s %-26s %s\n", label, substr($1, 16), substr($2, 16), substr($3, 16) }
      END { printf "  record bytes\n    EM4150   %s\n    T5557    %s\n    SLE4442  %s\n", r1, r2, r3 }'
}

echo
echo "== The encoder service keycardd on the same readers =="
service/demo.sh "$bin" "$run"

echo
scripts/demo-pms.sh

echo
scripts/demo-site.sh

if [[ -n ${DISPLAY:-} && -x $bin/tovix ]]; then
  echo
  echo "== Opening the encoder form on the SLE4442 card (close the window to finish) =="
  LD_LIBRARY_PATH=$root/build/default/lib "$bin/tovix" || true
fi

#!/usr/bin/env bash
# One PMS session on the simulators: the PMS simulator plays the hotel's
# property-management system, keycardd joins its link as the lock system, and
# the front desk's "make key" for room 206 becomes a new key on the EM4150 tag
# at key coder 1 and a duplicate on the T5557 tag at key coder 2. Both cards
# are read back. Expects a built tree (scripts/demo.sh builds it); everything
# it creates lives under run/demo-pms, which each run starts afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/default/bin
run=$root/run/demo-pms
rm -rf "$run"
mkdir -p "$run"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

first_line() {
  for _ in $(seq 100); do
    [[ -s $1 ]] && { head -n1 "$1"; return; }
    sleep 0.05
  done
  echo "demo-pms: nothing came in $1" >&2
  exit 1
}

# Two front desks, each with an RF reader and a fresh tag, issued for this
# installation.
"$bin/rfreader-sim" --new-tag em4150 --serial 1A2B3C4D --tag "$run/em4150-tag.json" >/dev/null
"$bin/rfreader-sim" --new-tag t5557 --serial 55667788 --tag "$run/t5557-tag.json" >/dev/null
"$bin/rfreader-sim" --tag "$run/em4150-tag.json" >"$run/desk-a.out" 2>"$run/desk-a.log" &
pids+=($!)
"$bin/rfreader-sim" --tag "$run/t5557-tag.json" >"$run/desk-b.out" 2>"$run/desk-b.log" &
pids+=($!)
export ZARVEL_COM1 ZARVEL_COM2 ZARVEL_COM3=/nonexistent ZARVEL_COM4=/nonexistent
ZARVEL_COM1=$(first_line "$run/desk-a.out")
ZARVEL_COM2=$(first_line "$run/desk-b.out")
"$bin/keycard" init-tag --card em4150 --port COM1 >/dev/null
"$bin/keycard" init-tag --card t5557 --port COM2 >/dev/null

# The PMS's script: a new key, then a duplicate, for room 206 until the day
# after tomorrow at 11:00.
cat >"$run/session.pms" <<'PMS'
start
send KR|KC1|KTN|RN206|WS1|G#4711|GN Ms Example|GD{DATE+2}|DT1100|
expect KA AS=OK RN=206
send KR|KC2|KTD|RN206|WS1|G#4711|GN Ms Example|GD{DATE+2}|DT1100|
expect KA AS=OK RN=206
end
PMS
"$bin/pms-sim" --script "$run/session.pms" --answer-timeout-ms 30000 >"$run/pms.out" 2>&1 &
sim=$!
pids+=($sim)
port=$(first_line "$run/pms.out")
port=${port##*:}

cat >"$run/keycardd.toml" <<TOML
listen = "127.0.0.1:0"
token_file = "token"
journal = "journal.sqlite"
card_wait_ms = 15000

[[reader]]
name = "desk-a"
kind = "rf"
port = "COM1"

[[reader]]
name = "desk-b"
kind = "rf"
port = "COM2"

[pms]
host = "127.0.0.1"
port = $port
checkout_time = "12:00"

[[pms.encoder]]
kc = "1"
reader = "desk-a"
card = "em4150"

[[pms.encoder]]
kc = "2"
reader = "desk-b"
card = "t5557"
TOML
"$bin/keycardd" --config "$run/keycardd.toml" 2>"$run/keycardd.log" &
service=$!
pids+=($service)

echo "== A PMS session: the PMS simulator on 127.0.0.1:$port, keycardd as the lock system =="
status=0
wait "$sim" || status=$?
sed -e 's/\x02/<STX>/g' -e 's/\x03/<ETX>/g' "$run/pms.out" | grep -E '^PMS [<>] (K|LS|LD|LA|LE)'
if ((status != 0)); then
  tail -n 3 "$run/pms.out"
  echo "demo-pms: the PMS session failed; keycardd's log: $run/keycardd.log" >&2
  exit 1
fi

# keycardd owns the readers while it runs; stop it, then read both cards.
kill -TERM "$service"
wait "$service" || true
echo
echo "== Both cards read back (room 206 is area 1, floor 2, room 6) =="
"$bin/keycard" read-key --card em4150 --port COM1 >"$run/new-key.txt"
"$bin/keycard" read-key --card t5557 --port COM2 >"$run/duplicate.txt"
printf '  %-12s %-24s %s\n' "" "new key (KC 1, EM4150)" "duplicate (KC 2, T5557)"
paste -d'|' "$run/new-key.txt" "$run/duplicate.txt" |
  awk -F'|' '
    /^read-key/ { split($1, a, ": "); split($2, b, ": "); printf "  %-12s %-24s %s\n", "read-key", a[2], b[2]; next }
    /^  / && !/record/ { printf "  %-12s %-24s %s\n", substr($1, 3, 12), substr($1, 16), substr($2, 16) }'
echo "(the journal of both keys: $run/journal.sqlite)"

#!/usr/bin/env bash
# keycardd on the PMS link, end to end over the loopback: the PMS simulator
# plays two sessions against keycardd, which encodes on a simulated RF reader.
# Checks the answers (in the scripts), the card, the journal and the log.
# usage: pms_session_test.sh BIN_DIR
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pms-session.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$work"/*.out; do [[ -f $f ]] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

# wait_line FILE: the first line of FILE once it is there.
wait_line() {
  for _ in $(seq 100); do
    [[ -s $1 ]] && { head -n1 "$1"; return; }
    sleep 0.05
  done
  fail "no first line in $1"
}

# A simulated RF reader with an EM4150 tag, issued for this installation.
"$bin/rfreader-sim" --new-tag em4150 --serial 1A2B3C4D --tag "$work/tag.json" >/dev/null
"$bin/rfreader-sim" --tag "$work/tag.json" --control "$work/rfsim.sock" >"$work/rfsim.out" 2>"$work/rfsim.log" &
pids+=($!)
export ZARVEL_COM1 ZARVEL_COM2=/nonexistent ZARVEL_COM3=/nonexistent ZARVEL_COM4=/nonexistent
ZARVEL_COM1=$(wait_line "$work/rfsim.out")
"$bin/keycard" init-tag --card em4150 --port COM1 >/dev/null || fail "init-tag"

# The PMS's first session; keycardd connects to it.
"$bin/pms-sim" --script "$here/pms/session1.pms" --answer-timeout-ms 20000 >"$work/pms1.out" 2>&1 &
sim=$!
pids+=($sim)
addr=$(wait_line "$work/pms1.out")
port=${addr##*:}

cat >"$work/keycardd.toml" <<TOML
listen = "127.0.0.1:0"
token_file = "token"
journal = "journal.sqlite"
card_wait_ms = 3000

[[reader]]
name = "desk-a"
kind = "rf"
port = "COM1"

[pms]
host = "127.0.0.1"
port = $port
checkout_time = "12:00"

[[pms.encoder]]
kc = "1"
reader = "desk-a"
card = "em4150"
TOML
"$bin/keycardd" --config "$work/keycardd.toml" 2>"$work/keycardd.log" &
service=$!
pids+=($service)

wait "$sim" || fail "first PMS session"
"$bin/rfreader-sim" --control "$work/rfsim.sock" --send remove >/dev/null

# The second session on the same port: keycardd reconnects by itself.
"$bin/pms-sim" --listen "127.0.0.1:$port" --script "$here/pms/session2.pms" \
  --answer-timeout-ms 20000 >"$work/pms2.out" 2>&1 &
sim=$!
pids+=($sim)
wait "$sim" || fail "second PMS session"

# keycardd stops promptly although its PMS is gone.
kill -TERM "$service"
for _ in $(seq 100); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
kill -0 "$service" 2>/dev/null && fail "keycardd did not stop within 10 s"
wait "$service" || fail "keycardd exited with an error"

# The card holds the duplicate: room 206 (area 1, floor 2, room 6), the
# second new key's serial number 2, valid to the departure at 11:00.
"$bin/rfreader-sim" --control "$work/rfsim.sock" --send "load $work/tag.json" >/dev/null
departure=$(date -d "+2 days" +%y-%m-%d)
"$bin/keycard" read-key --card em4150 --port COM1 >"$work/card.out" || fail "read-key"
for want in "area *1\$" "floor *2\$" "room *6\$" "card serial *2\$" "$departure 11:00"; do
  grep -Eq "$want" "$work/card.out" || fail "the card lacks \"$want\""
done

# The journal: the three keys, the two reads, the check-out; the failed encode
# of session 2 as no card; every operation the PMS link's; room 206's serial
# number is 2. An operation is its first entry and the entry that ends it.
ops=$(sqlite3 "$work/journal.sqlite" "SELECT b.operation || ':' || e.result FROM entries b
  LEFT JOIN entries e ON e.op = b.id AND e.op <> e.id WHERE b.op = b.id ORDER BY b.id")
expected=$'pms-new-key:0\npms-new-key:0\npms-duplicate-key:0\npms-read-key:0\npms-read-key:0\npms-checkout:0'
[[ $ops == "$expected"* ]] || fail "journal rows: $ops"
[[ $(sqlite3 "$work/journal.sqlite" "SELECT DISTINCT operator FROM entries") == pms ]] ||
  fail "journal entries not the PMS link's"
# Each of them keeps the PMS's room number beside the room byte, and the
# reservation number where the request had one (the reads have none).
rooms=$(sqlite3 "$work/journal.sqlite" "SELECT coalesce(e.room_number, b.room_number) || ':' ||
  coalesce(e.room, b.room, '') || ':' || coalesce(b.reservation, '') FROM entries b
  LEFT JOIN entries e ON e.op = b.id AND e.op <> e.id WHERE b.op = b.id ORDER BY b.id LIMIT 6")
expected=$'206:6:4711\n206:6:4711\n206:6:4711\n206:6:\n206:6:\n206:6:4711'
[[ $rooms == "$expected" ]] || fail "journal room numbers: $rooms"
[[ $(sqlite3 "$work/journal.sqlite" "SELECT card_serial FROM pms_room_serial WHERE room='1/2/6'") == 2 ]] ||
  fail "room 206's serial number"

for want in "dropped 11 bytes (malformed record)" "dropped 2001 bytes (oversized record)" \
            "link end received" "connected to 127.0.0.1:$port"; do
  grep -q "$want" "$work/keycardd.log" || fail "keycardd's log lacks \"$want\""
done
echo "PMS session test passed"

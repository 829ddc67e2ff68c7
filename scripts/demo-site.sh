#!/usr/bin/env bash
# A hotel, not a desk: one site keycardd that the PMS and the clerks' browsers
# talk to, and two desk keycardds, each on its own simulated RF reader, that
# dial out to the site. Shows an encode to desk-1:rf and to desk-2:rf with
# curl through the site, the site's list of desk readers, and one PMS key
# request routed by its KC to desk 2. Expects a built tree (scripts/demo.sh
# builds it); everything it creates lives under run/demo-site, which each
# run starts afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build/default/bin
run=$root/run/demo-site
rm -rf "$run"
mkdir -p "$run/site" "$run/desk-1" "$run/desk-2"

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
  echo "demo-site: nothing came in $1" >&2
  exit 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Each desk's reader with its own EM4150 tag, issued for this installation.
export ZARVEL_COM2=/nonexistent ZARVEL_COM3=/nonexistent ZARVEL_COM4=/nonexistent
declare -A com
for d in 1 2; do
  "$bin/rfreader-sim" --new-tag em4150 --serial 1A2B3C4$d --tag "$run/desk-$d/tag.json" >/dev/null
  "$bin/rfreader-sim" --tag "$run/desk-$d/tag.json" >"$run/desk-$d/sim.out" 2>"$run/desk-$d/sim.log" &
  pids+=($!)
  com[$d]=$(first_line "$run/desk-$d/sim.out")
  ZARVEL_COM1=${com[$d]} "$bin/keycard" init-tag --card em4150 --port COM1 >/dev/null
done

port=$(free_port)
pms_port=$(free_port)
cat >"$run/site/keycardd.toml" <<TOML
listen = "127.0.0.1:$port"
token_file = "token"
journal = "journal.sqlite"
card_wait_ms = 15000

[[desk]]
name = "desk-1"
token_file = "desks/desk-1.token"
readers = ["rf"]

[[desk]]
name = "desk-2"
token_file = "desks/desk-2.token"
readers = ["rf"]

[pms]
host = "127.0.0.1"
port = $pms_port
checkout_time = "12:00"

[[pms.encoder]]
kc = "2"
reader = "desk-2:rf"
card = "em4150"
TOML
"$bin/keycardd" --config "$run/site/keycardd.toml" >"$run/site/keycardd.out" 2>"$run/site/keycardd.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "listening on" "$run/site/keycardd.log" 2>/dev/null && break
  sleep 0.05
done
url=http://127.0.0.1:$port
token=$(cat "$run/site/token")

for d in 1 2; do
  cp "$run/site/desks/desk-$d.token" "$run/desk-$d/site.token"
  cat >"$run/desk-$d/keycardd.toml" <<TOML
token_file = "token"
journal = "journal.sqlite"
card_wait_ms = 15000

[site]
url = "$url"
desk = "desk-$d"
token_file = "site.token"

[[reader]]
name = "rf"
kind = "rf"
port = "COM1"
TOML
  ZARVEL_COM1=${com[$d]} "$bin/keycardd" --config "$run/desk-$d/keycardd.toml" \
    >/dev/null 2>"$run/desk-$d/keycardd.log" &
  pids+=($!)
done
for _ in $(seq 100); do
  [[ $(curl -sS -H "Authorization: Bearer $token" "$url/v1/readers" | grep -o '"state":"idle"' | wc -l) == 2 ]] && break
  sleep 0.1
done

echo "== A site on $url and two desks that dialled out to it (no listening socket at a desk) =="
show() {
  if (($# > 1)); then
    echo "\$ curl -H \"Authorization: Bearer \$TOKEN\" -d '$2' $url$1"
    curl -sS -H "Authorization: Bearer $token" -d "$2" "$url$1"
  else
    echo "\$ curl -H \"Authorization: Bearer \$TOKEN\" '$url$1'"
    curl -sS -H "Authorization: Bearer $token" "$url$1"
  fi
  echo
}
show /v1/readers
for d in 1 2; do
  show /v1/keys "{\"reader\": \"desk-$d:rf\", \"card\": \"em4150\", \"key\": {\"area\": 1, \"floor\": $d, \"room\": 12, \"valid_from\": \"2026-12-12T14:00\", \"valid_to\": \"2030-12-14T12:00\"}}"
done

echo
echo "== The PMS asks for room 206's key at key coder 2: desk 2's reader =="
cat >"$run/session.pms" <<'PMS'
start
send KR|KC2|KTN|RN206|WS2|G#4711|GD{DATE+2}|DT1100|
expect KA AS=OK RN=206 $2=1A2B3C42
end
PMS
"$bin/pms-sim" --listen "127.0.0.1:$pms_port" --script "$run/session.pms" \
  --answer-timeout-ms 30000 >"$run/pms.out" 2>&1 || {
  tail -n 3 "$run/pms.out"
  echo "demo-site: the PMS session failed; the site's log: $run/site/keycardd.log" >&2
  exit 1
}
grep -E '^PMS [<>] K' "$run/pms.out"
echo
show "/v1/journal?limit=3"

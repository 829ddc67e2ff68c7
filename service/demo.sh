#!/usr/bin/env bash
# Part of scripts/demo.sh: starts keycardd on the demo's simulators (COM1: an
# RF reader with an issued EM4150 tag; the contact reader on MWIC_CARD), shows
# one encode and one read with curl, and stops keycardd again, also when
# interrupted.
#
#   service/demo.sh BIN_DIR RUN_DIR
set -euo pipefail
bin=$1
run=$2/keycardd
mkdir -p "$run"

cat >"$run/keycardd.toml" <<TOML
listen = "127.0.0.1:0"          # any free port (the default is 127.0.0.1:8787)
token_file = "token"
journal = "journal.sqlite"
card_wait_ms = 5000

[[reader]]
name = "desk-rf"
kind = "rf"
port = "COM1"

[[reader]]
name = "desk-contact"
kind = "contact"
TOML

"$bin/keycardd" --config "$run/keycardd.toml" --check-config
"$bin/keycardd" --config "$run/keycardd.toml" 2>"$run/keycardd.log" &
pid=$!
stop() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap stop EXIT
trap "exit 130" INT TERM

url=
for _ in $(seq 100); do
  url=$(grep -o 'http://127.0.0.1:[0-9]*' "$run/keycardd.log" | head -n1 || true)
  [[ -n $url ]] && break
  if ! kill -0 "$pid" 2>/dev/null; then cat "$run/keycardd.log" >&2; exit 1; fi
  sleep 0.1
done
[[ -n $url ]] || { echo "keycardd did not start" >&2; exit 1; }
token=$(cat "$run/token")
echo "keycardd listens on $url (token in $run/token, log in $run/keycardd.log)"

# show PATH [BODY]: prints the curl command (the token as $TOKEN) and runs it.
show() {
  if (($# > 1)); then
    echo "\$ curl -H \"Authorization: Bearer \$TOKEN\" -d '$2' $url$1"
    curl -sS -H "Authorization: Bearer $token" -d "$2" "$url$1"
  else
    echo "\$ curl -H \"Authorization: Bearer \$TOKEN\" '$url$1'"
    curl -sS -H "Authorization: Bearer $token" "$url$1"
  fi
}

echo
echo "== An encode through keycardd: room 1205 on the EM4150 tag, until noon in two days =="
departure=$(date -d '+2 days' +%Y-%m-%dT12:00)
show /v1/keys '{"reader": "desk-rf", "card": "em4150", "key": {"room_number": "1205", "card_serial": 4, "valid_to": "'"$departure"'"}}'
echo
echo "== The card read back through keycardd =="
show "/v1/readers/desk-rf/key?card=em4150"
echo
echo "== The journal's last two rows =="
show "/v1/journal?limit=2"

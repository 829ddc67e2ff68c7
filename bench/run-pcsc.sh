#!/usr/bin/env bash
# Runs the records benchmark with a virtual PC/SC reader: pcscd, vpcd and the
# kit's virtual memory card started as scripts/test-pcsc.sh starts them, so
# BM_rdrec_c64_full_card_pcsc runs beside the card image figures.
#
#   bench/run-pcsc.sh            (after bench/run.sh has built build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec env KIT_PCSC_COMMAND="$root/build/bench/bin/records_bench" "$root/scripts/test-pcsc.sh"

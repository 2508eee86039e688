#!/usr/bin/env bash
# What the runner writes to the journal while all is well: DEVICES devices on
# one kelvor-sim polled for ROUNDS rounds with standard output and error on
# a file that JOURNAL_STREAM names (so the lines carry their priority
# prefixes, as journald receives them), at the default level and at
# --log-level warning. Prints the bytes per device-round of each and their
# ratio (set-up and summary lines included).
# Usage: bench/journal_bytes.sh BUILD_DIR [DEVICES] [ROUNDS]   (default 10, 100)
set -euo pipefail
build=$(cd "$1" && pwd)
devices=${2:-10}
rounds=${3:-100}
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/sim.bash
source scripts/lib/sim.bash
scratch=$(mktemp -d)
trap 'stop_sim; rm -rf "$scratch"' EXIT
start_sim "$build/tools/sim/kelvor-sim" "$scratch"
write_site_file "$scratch/site" "$devices" "$sim_port"

bytes() {  # [zkm-host option ...]
  local journal=$scratch/journal
  : >"$journal"
  JOURNAL_STREAM=$(stat -c %d:%i "$journal") "$build/tools/runner/zkm-host" \
    --plugin "$build/plugin/kelvor_3.so" --config "$scratch/site/site.json" \
    --rounds "$rounds" --interval 0.05 "$@" >>"$journal" 2>&1
  stat -c %s "$journal"
}

info=$(bytes)
warning=$(bytes --log-level warning)
awk -v i="$info" -v w="$warning" -v n=$((devices * rounds)) 'BEGIN {
  printf "journal bytes per device-round, %d device-rounds:\n", n
  printf "  %-22s %8.1f\n", "default (info)", i / n
  printf "  %-22s %8.1f\n", "--log-level warning", w / n
  printf "  %-22s %8.3f\n", "ratio warning / info", w / i
}'

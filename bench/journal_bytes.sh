#!/usr/bin/env bash
# What the runner writes to the journal while all is well: DEVICES devices on
# one kelvor-sim polled with standard output and error on a file that
# JOURNAL_STREAM names (so the lines carry their priority prefixes, as
# journald receives them), at each level: error, warning, notice (the
# service's) and info (the default). Each level runs twice, for ROUNDS and
# for 5 x ROUNDS rounds: the difference is what the rounds cost, the rest
# what a start and a stop cost. Prints both, and the bytes per device and
# day at --interval 1 (86,400 rounds).
# Usage: bench/journal_bytes.sh BUILD_DIR [DEVICES] [ROUNDS]   (default 10, 50)
set -euo pipefail
build=$(cd "$1" && pwd)
devices=${2:-10}
rounds=${3:-50}
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/sim.bash
source scripts/lib/sim.bash
scratch=$(mktemp -d)
trap 'stop_sim; rm -rf "$scratch"' EXIT
start_sim "$build/tools/sim/kelvor-sim" "$scratch"
write_site_file "$scratch/site" "$devices" "$sim_port"

bytes() {  # ROUNDS LEVEL
  local journal=$scratch/journal
  : >"$journal"
  JOURNAL_STREAM=$(stat -c %d:%i "$journal") "$build/tools/runner/zkm-host" \
    --plugin "$build/plugin/kelvor_3.so" --config "$scratch/site/site.json" \
    --rounds "$1" --interval 0.05 --log-level "$2" >>"$journal" 2>&1
  stat -c %s "$journal"
}

printf "journal bytes, %d devices polled %d and %d rounds:\n" "$devices" "$rounds" $((5 * rounds))
printf "  %-8s %18s %18s %22s\n" level "per device-round" "per start and stop" \
  "per device and day at 1 s"
for level in error warning notice info; do
  short=$(bytes "$rounds" "$level")
  long=$(bytes $((5 * rounds)) "$level")
  awk -v s="$short" -v l="$long" -v d="$devices" -v r="$rounds" -v level="$level" 'BEGIN {
    per_round = (l - s) / (4 * r * d)
    fixed = s - per_round * r * d
    printf "  %-8s %18.1f %18.0f %22.0f\n", level, per_round, fixed, per_round * 86400
  }'
done

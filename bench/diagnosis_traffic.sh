#!/usr/bin/env bash
# What the runner's diagnosis costs equipment whose device fails: zkm-host
# polls one device every second for CALLS calls with --diagnose on, against
# kelvor-sim with each of three faults:
# - an exception at register 836: every call fails on its first request;
# - an exception at register 1000: register 836 reads fine, so the
#   diagnosis reads on through the map to the value that fails;
# - a link that drops every other connection (--flap 1:1): the device
#   flaps between up and down.
# The simulator reports each connection it accepts; the plug-in's are the
# polling calls zkm-host sums up, the rest are the diagnosis'. Prints both per
# hour and their ratio for each fault.
# Usage: bench/diagnosis_traffic.sh BUILD_DIR [CALLS]   (default 130: about
#        2 minutes a fault, so the diagnosis at the fall and two a minute later)
set -euo pipefail
build=$(cd "$1" && pwd)
calls_asked=${2:-130}
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/sim.bash
source scripts/lib/sim.bash
scratch=$(mktemp -d)
trap 'stop_sim; rm -rf "$scratch"' EXIT
sim_report_connections=1

traffic() {  # label kelvor-sim-options...
  local label=$1
  shift
  start_sim "$build/tools/sim/kelvor-sim" "$scratch" "$@"
  write_site_file "$scratch/site" 1 "$sim_port"
  local start seconds calls connections
  start=$(date +%s.%N)
  "$build/tools/runner/zkm-host" --plugin "$build/plugin/kelvor_3.so" \
    --config "$scratch/site/site.json" --interval 1 --rounds "$calls_asked" --diagnose on \
    >"$scratch/out" 2>&1
  seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  stop_sim
  calls=$(sed -n 's/.*: \([0-9][0-9]*\) polling calls\{0,1\},.*/\1/p' "$scratch/out" | head -n 1)
  connections=$(grep -c '^kelvor-sim: connection [0-9]* accepted' "$scratch/sim.err" || true)
  if [ -z "$calls" ] || [ "$calls" -eq 0 ]; then
    echo "diagnosis traffic: zkm-host summed up no polling calls:" >&2
    cat "$scratch/out" >&2
    exit 1
  fi
  awk -v label="$label" -v s="$seconds" -v c="$calls" -v n="$connections" 'BEGIN {
    d = n - c
    printf "  %-24s %5d %8.0f %7d %8.0f %9.4f\n", label, c, c * 3600 / s, d, d * 3600 / s, d / c
  }'
}

printf "diagnosis traffic, one device polled every second for %d calls:\n" "$calls_asked"
printf "  %-24s %5s %8s %7s %8s %9s\n" fault plug-in "an hour" looks "an hour" "looks/plug-in"
traffic "exception at 836" --exception-at 836
traffic "exception at 1000" --exception-at 1000
traffic "every other dropped" --flap 1:1

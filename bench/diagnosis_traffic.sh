#!/usr/bin/env bash
# What the runner's diagnosis costs equipment that is down: kelvor-sim answers
# register 836 with an exception, so every polling call of the plug-in fails
# on its first request and the device stays down; zkm-host polls it every
# second for CALLS calls with --diagnose on. Each connection makes one request,
# so the simulator's request log counts connections: the plug-in's are the
# polling calls zkm-host sums up, the rest are the diagnosis'. Prints both
# per hour and their ratio, from one run.
# Usage: bench/diagnosis_traffic.sh BUILD_DIR [CALLS]   (default 130: about
#        2 minutes, so the diagnosis at the fall and two a minute later)
set -euo pipefail
build=$(cd "$1" && pwd)
calls_asked=${2:-130}
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/sim.bash
source scripts/lib/sim.bash
scratch=$(mktemp -d)
trap 'stop_sim; rm -rf "$scratch"' EXIT
start_sim "$build/tools/sim/kelvor-sim" "$scratch" --exception-at 836 --log "$scratch/requests"
write_site_file "$scratch/site" 1 "$sim_port"
start=$(date +%s.%N)
"$build/tools/runner/zkm-host" --plugin "$build/plugin/kelvor_3.so" \
  --config "$scratch/site/site.json" --interval 1 --rounds "$calls_asked" --diagnose on \
  >"$scratch/out" 2>&1
seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
stop_sim
calls=$(sed -n 's/.*: \([0-9][0-9]*\) polling calls\{0,1\},.*/\1/p' "$scratch/out" | head -n 1)
requests=$(wc -l <"$scratch/requests")
if [ -z "$calls" ] || [ "$calls" -eq 0 ]; then
  echo "diagnosis traffic: zkm-host summed up no polling calls:" >&2
  cat "$scratch/out" >&2
  exit 1
fi
awk -v s="$seconds" -v c="$calls" -v r="$requests" 'BEGIN {
  d = r - c
  printf "diagnosis traffic, one device down for %.0f s at a 1 s interval:\n", s
  printf "  plug-in connections   %5d (%6.0f an hour)\n", c, c * 3600 / s
  printf "  diagnosis connections %5d (%6.0f an hour)\n", d, d * 3600 / s
  printf "  diagnosis / plug-in   %.4f\n", d / c
}'

#!/usr/bin/env bash
# How long a history past its bound holds polling back: the time from
# starting zkm-host to its first published record, with a history of ENTRIES
# entries (made once by kelvor-history-bench generate and kept under
# BUILD_DIR/bench-data) and the default 64 MB bound, against the same run
# with a new history; prints both and their ratio. The trimming then goes on
# between the entries of the run: its lines are printed as zkm-host says them.
# Usage: bench/history_start.sh BUILD_DIR [ENTRIES] [DEVICES]
#        (default 1000000 entries, about 1.6 GB, and 100 devices)
set -euo pipefail
build=$(cd "$1" && pwd)
entries=${2:-1000000}
devices=${3:-100}
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/sim.bash
source scripts/lib/sim.bash
scratch=$(mktemp -d)
host_pid=
trap '[ -n "$host_pid" ] && kill -TERM "$host_pid" 2>/dev/null; stop_sim; rm -rf "$scratch"' EXIT

big="$build/bench-data/history-$entries.db"
if [ ! -f "$big" ]; then
  mkdir -p "$build/bench-data"
  "$build/bench/kelvor-history-bench" generate "$big.part" "$entries" >&2
  mv "$big.part" "$big"
fi
start_sim "$build/tools/sim/kelvor-sim" "$scratch"
write_site_file "$scratch/site" "$devices" "$sim_port"

# Seconds from the start of zkm-host to its first published record; the
# runner is stopped by its pid once it is seen.
first_record() {  # history-file
  local start line
  start=$(date +%s.%N)
  exec {out}< <(exec "$build/tools/runner/zkm-host" --plugin "$build/plugin/kelvor_3.so" \
    --config "$scratch/site/site.json" --interval 1 --history "$1" 2>"$scratch/err")
  host_pid=$!
  while read -r line <&"$out"; do
    if [[ "$line" == *" published: "* ]]; then
      awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f\n", b - a }'
      break
    fi
  done
  kill -TERM "$host_pid"
  cat <&"$out" >/dev/null
  wait "$host_pid" || true
  host_pid=
  exec {out}<&-
}

fresh=$(first_record "$scratch/fresh.db")
cp "$big" "$scratch/big.db"
large=$(first_record "$scratch/big.db")
sed -n 's/^zkm-host: history /  history /p' "$scratch/err" | sed "s|$scratch/||g"
awk -v f="$fresh" -v l="$large" -v n="$entries" -v d="$devices" 'BEGIN {
  printf "time to the first record, %d devices, default 64 MB bound:\n", d
  printf "  %-30s %.3f s\n", "new history", f
  printf "  %-30s %.3f s\n", sprintf("history of %d entries", n), l
  printf "  %-30s %.2f\n", "ratio", l / f
}'

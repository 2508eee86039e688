#!/usr/bin/env bash
# What the pages of the metrics port weigh and cost to serve on a large site:
# one kelvor-sim serves N units (--ports), zkm-host polls them (each device
# every N x 0.06 s, spread) and serves --metrics 127.0.0.1:0, with a register
# names file of 20 names (--register-names), once with --metrics-registers
# all (564 raw series and 20 named values a device), once with named (the 20
# named values alone) and once with none. When every device has completed
# a round (its record line printed and kelvor_device_up 1 on /metrics), each
# path is fetched 5 times with curl, a little over a second apart so that each
# fetch gets a page rendered anew (a page is kept for a second), and the
# median time printed with the size; /metrics also gzipped (Accept-Encoding:
# gzip, as Prometheus asks). A path the runner does not serve prints its
# status (404). Times are against /-/healthy's in the same run. The machine
# keeps polling meanwhile, as it does while Prometheus scrapes it.
# Usage: bench/pages.sh BUILD_DIR [N]...   (default 20 1000; N at most 1000;
#        about 9 minutes for both)
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "bench/pages.sh: needs the build folder (${1:-none given})" >&2
  echo "usage: bench/pages.sh BUILD_DIR [N]..." >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(20 1000)
for n in "${counts[@]}"; do
  if ! [[ "$n" =~ ^[0-9]+$ ]] || [ "$n" -lt 1 ] || [ "$n" -gt 1000 ]; then
    echo "bench/pages.sh: '$n' is not a number of devices from 1 to 1000" >&2
    exit 2
  fi
done
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/sim.bash
source scripts/lib/sim.bash  # write_site_file
for program in curl awk; do
  command -v "$program" >/dev/null || {
    echo "bench/pages.sh: $program is missing: install it (apt-get install $program)" >&2
    exit 1
  }
done
scratch=$(mktemp -d)
sim_pid=
host_pid=

stop() {  # pid: stops it and waits for it
  if [ -n "$1" ]; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$host_pid"
  stop "$sim_pid"
  rm -rf "$scratch"
}
trap cleanup EXIT

# Polls `condition` (a command) every 0.1 s until it holds, for at most
# `limit` seconds; false when the time ran out or `pid` ended first.
wait_for() {  # limit pid condition...
  local limit=$1 pid=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
}

sim_ready() { grep -q '^kelvor-sim listening on ' "$scratch/sim.out"; }

# kelvor-sim serving `n` units on consecutive ports below the ephemeral ones;
# sets sim_pid and first. Another range when one is taken.
start_units() {  # n
  local n=$1 attempt
  for attempt in 0 1 2 3 4 5 6 7 8 9; do
    first=$((11000 + (attempt * 1500 + $$ * 13) % 18000))
    "$build/tools/sim/kelvor-sim" --ports "$first-$((first + n - 1))" --quiet \
      >"$scratch/sim.out" 2>"$scratch/sim.err" &
    sim_pid=$!
    if wait_for 30 "$sim_pid" sim_ready; then return 0; fi
    stop "$sim_pid"
    sim_pid=
  done
  echo "bench/pages.sh: kelvor-sim found no free range of $n ports:" >&2
  cat "$scratch/sim.err" >&2
  return 1
}


metrics_port() { sed -n 's|^zkm-host: metrics at http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' \
  "$scratch/host.out"; }
have_port() { [ -n "$(metrics_port)" ]; }
# Every device has printed a record line, then /metrics has it up.
devices_rounded() {
  [ "$(sed -n 's/^device \([0-9]*\): record .* published.*/\1/p' "$scratch/host.out" |
    sort -u | wc -l)" -eq "$devices" ]
}
devices_up() {
  [ "$(curl -s --compressed "http://127.0.0.1:$port/metrics" |
    grep -c '^kelvor_device_up{.*} 1$')" -eq "$devices" ]
}

# status bytes median-seconds of 5 fetches of `path`; gzipped when asked.
# A path not served is fetched once.
fetch() {  # path [gzip]
  local path=$1 gzip=${2:-} i
  local -a headers=()
  [ -n "$gzip" ] && headers=(-H 'Accept-Encoding: gzip')
  if [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$path")" = 404 ]; then
    echo "404 0 0"
    return
  fi
  for i in 1 2 3 4 5; do
    sleep 1.1
    curl -s -o /dev/null "${headers[@]}" -w '%{http_code} %{size_download} %{time_total}\n' \
      "http://127.0.0.1:$port$path"
  done | sort -n -k3 | awk 'NR == 3'
}

# One site of `devices` devices with --metrics-registers `mode`: a line per
# path; the size of /metrics plain and gzipped into sizes.
measure() {  # devices mode
  devices=$1
  local mode=$2 interval
  interval=$(awk -v n="$devices" 'BEGIN { printf "%g", n * 0.06 }')
  start_units "$devices"
  write_site_file "$scratch/site" "$devices" "$first" 1 1
  "$build/tools/runner/zkm-host" --plugin "$build/plugin/kelvor_3.so" \
    --config "$scratch/site/site.json" --interval "$interval" --metrics 127.0.0.1:0 \
    --metrics-registers "$mode" --register-names "$scratch/names.yml" \
    >"$scratch/host.out" 2>"$scratch/host.err" &
  host_pid=$!
  if ! wait_for 60 "$host_pid" have_port; then
    echo "bench/pages.sh: zkm-host did not serve its metrics:" >&2
    cat "$scratch/host.err" >&2
    return 1
  fi
  port=$(metrics_port)
  local limit
  limit=$(awk -v i="$interval" 'BEGIN { printf "%d", 3 * i + 60 }')
  if ! wait_for "$limit" "$host_pid" devices_rounded || ! wait_for 60 "$host_pid" devices_up; then
    echo "bench/pages.sh: not every one of the $devices devices completed a round in" \
      "$limit s (see $scratch/host.out, kept):" >&2
    tail -n 20 "$scratch/host.err" >&2
    trap - EXIT
    stop "$host_pid"
    stop "$sim_pid"
    return 1
  fi
  local base
  base=$(fetch /-/healthy)
  printf '\nN = %d, --metrics-registers %s (each device polled every %s s):\n' \
    "$devices" "$mode" "$interval"
  printf '  %-18s %6s %12s %10s %12s\n' path status bytes "serve ms" "x /-/healthy"
  local path line
  for path in /-/healthy /metrics "/metrics gzip" / /status /status.json /device/1; do
    if [ "$path" = /-/healthy ]; then
      line=$base
    else
      # shellcheck disable=SC2086
      line=$(fetch $path)
    fi
    awk -v p="$path" -v l="$line" -v b="$base" 'BEGIN {
      split(l, f, " "); split(b, h, " ")
      if (f[1] == 404) { printf "  %-18s %6s\n", p, "404"; exit }
      printf "  %-18s %6s %12d %10.1f %12.1f\n", p, f[1], f[2], f[3] * 1000,
        (h[3] > 0 ? f[3] / h[3] : 0)
    }'
    case "$path" in
      /metrics) sizes+=("$devices $mode plain ${line#* }") ;;
      "/metrics gzip") sizes+=("$devices $mode gzip ${line#* }") ;;
    esac
  done
  stop "$host_pid"
  host_pid=
  stop "$sim_pid"
  sim_pid=
}

# 20 names: the first five 16-bit values after each unit block's 32-bit
# counters, in tenths of a degree.
{
  echo "registers:"
  for unit in 0 1 2 3; do
    for k in 0 1 2 3 4; do
      printf '  - register: %d\n    name: Unit %d temperature %d\n    unit: "\xc2\xb0C"\n' \
        $((885 + unit * 196 + k)) $((unit + 1)) $((k + 1))
      printf '    scale: 0.1\n    signed: true\n'
    done
  done
} >"$scratch/names.yml"

sizes=()
echo "pages of the metrics port: kelvor-sim and zkm-host share this machine's $(nproc) CPUs;" \
  "each figure the median of 5 fetches"
for n in "${counts[@]}"; do
  measure "$n" all
  measure "$n" named
  measure "$n" none
done
printf '\n/metrics, bytes (plain / gzipped) and serve ms, with 20 names a device:\n'
printf '%s\n' "${sizes[@]}" | awk '{
  key = $1 " " $2
  if ($3 == "plain") { plain[key] = $4; ms[key] = $5 * 1000 } else gz[key] = $4
  if (!(($1) in seen)) { seen[$1] = 1; order[++n] = $1 }
} END {
  split("all named none", modes, " ")
  for (i = 1; i <= n; i++) {
    d = order[i]; a = d " all"
    line = sprintf("  N = %4d:", d)
    for (m = 1; m <= 3; m++) {
      k = d " " modes[m]
      line = line sprintf(" %s %.1f kB / %.1f kB, %.1f ms;", modes[m], plain[k] / 1000,
        gz[k] / 1000, ms[k])
    }
    printf "%s named / all %.4f, none / all %.4f\n", line,
      (plain[a] > 0 ? plain[d " named"] / plain[a] : 0),
      (plain[a] > 0 ? plain[d " none"] / plain[a] : 0)
  }
}'

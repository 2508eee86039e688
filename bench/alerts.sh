#!/usr/bin/env bash
# How long an operator waits for each alert, from the fault to the
# notification, through the chain as shipped: kelvor-sim units polled every
# 5 s by zkm-host --metrics; a real Prometheus that scrapes the runner and
# evaluates packaging/kelvor_3.rules.yml every 15 s; Alertmanager with
# packaging/alertmanager.yml, its webhook pointed at bench/alert_webhook.py,
# which logs each notification as it comes. One site of six devices:
#   1 Pump A     its simulator is stopped once Prometheus has seen the site up
#   2 Pump B     its simulator is stopped 2 minutes after Pump A's: a second
#                device going down at a site whose KelvorDeviceDown group has
#                been told already, so it waits for the group's next turn
#   3 Fan C      its simulator drops every other connection (--flap 1:1)
#   4 Valve D    its signal file has no [ALARM] section: left out
#   5 Chiller E  answers register 1400 (value 406 of 564) with a Modbus
#                exception, from the start
#   6 Fan F      works, and should fire nothing
# Prints one line per alert told, in the order they came: the alert, the
# device, the time of the fault (the runner's start for a fault there from
# the start), the time of its first notification and the seconds between;
# then the description each was first told with. Fails when an expected
# alert was not told within 20 minutes of the start.
# Usage: bench/alerts.sh BUILD_DIR   (about 12 minutes)
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "bench/alerts.sh: needs the build folder (${1:-none given})" >&2
  echo "usage: bench/alerts.sh BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
source=$(pwd)
# shellcheck source=scripts/lib/sim.bash
source scripts/lib/sim.bash  # start_sim
for need in prometheus:prometheus prometheus-alertmanager:prometheus-alertmanager curl:curl \
  python3:python3; do
  command -v "${need%%:*}" >/dev/null || {
    echo "bench/alerts.sh: ${need%%:*} is missing: install the Debian package ${need#*:}" >&2
    exit 1
  }
done
scratch=$(mktemp -d)
keep=0
pids=()

stop() {  # pid: stops it and waits for it
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  if [ "$keep" -eq 1 ]; then
    echo "bench/alerts.sh: the logs are kept in $scratch" >&2
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT
fail() {
  echo "bench/alerts.sh: $*" >&2
  keep=1
  exit 1
}

# Polls `condition` (a command) every 0.5 s until it holds, for at most
# `limit` seconds; false when the time ran out or one of `watched` ended.
watched=()
wait_for() {  # limit condition...
  local deadline=$((SECONDS + $1)) pid
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    for pid in "${watched[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done
    sleep 0.5
  done
}
now() { date +%s.%N; }
# True once the clock has reached `at` (Unix time).
reached() { awk -v at="$1" -v t="$(now)" 'BEGIN { exit !(t >= at) }'; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A simulator of its own for a device: sets sim_pids[NAME] and sim_ports[NAME].
declare -A sim_pids sim_ports
sim_for() {  # name [kelvor-sim options...]
  local name=$1
  shift
  mkdir -p "$scratch/sim-$name"
  start_sim "$build/tools/sim/kelvor-sim" "$scratch/sim-$name" "$@" || fail "kelvor-sim $* did not start"
  pids+=("$sim_pid")
  sim_pids[$name]=$sim_pid
  sim_ports[$name]=$sim_port
}
sim_for a
sim_for b
sim_for c --flap 1:1
sim_for e --exception-at 1400
sim_for f

mkdir -p "$scratch/site/ini"
cp examples/site/ini/kelvor_3.ini "$scratch/site/ini/"
printf '[AI]\nsupply_temp = 051301001,Supply air temperature\n' >"$scratch/site/ini/7004.ini"
cat >"$scratch/site/site.json" <<EOF
{"devices": [
  {"number": 1, "data_id": 7001, "ip": "127.0.0.1", "port": ${sim_ports[a]}, "name": "Pump A"},
  {"number": 2, "data_id": 7002, "ip": "127.0.0.1", "port": ${sim_ports[b]}, "name": "Pump B"},
  {"number": 3, "data_id": 7003, "ip": "127.0.0.1", "port": ${sim_ports[c]}, "name": "Fan C"},
  {"number": 4, "data_id": 7004, "ip": "127.0.0.1", "port": ${sim_ports[f]}, "name": "Valve D"},
  {"number": 5, "data_id": 7005, "ip": "127.0.0.1", "port": ${sim_ports[e]}, "name": "Chiller E"},
  {"number": 6, "data_id": 7006, "ip": "127.0.0.1", "port": ${sim_ports[f]}, "name": "Fan F"}
]}
EOF

# The receiver, then Alertmanager pointed at it, then the runner, then
# Prometheus, which needs both addresses.
python3 bench/alert_webhook.py serve "$scratch/notifications" >"$scratch/hook.out" \
  2>"$scratch/hook.err" &
hook_pid=$!
pids+=("$hook_pid")
watched=("$hook_pid")
hook_ready() { grep -q '^alert_webhook listening on ' "$scratch/hook.out"; }
wait_for 30 hook_ready || fail "the webhook receiver did not start: $(cat "$scratch/hook.err")"
hook_port=$(sed -n 's/^alert_webhook listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/hook.out")

sed "s|^\( *- url: \).*|\1http://127.0.0.1:$hook_port/kelvor|" packaging/alertmanager.yml \
  >"$scratch/alertmanager.yml"
grep -q "url: http://127.0.0.1:$hook_port/kelvor" "$scratch/alertmanager.yml" ||
  fail "packaging/alertmanager.yml has no '- url:' line to point at the receiver"
am_port=$(free_port)
prometheus-alertmanager --config.file="$scratch/alertmanager.yml" \
  --storage.path="$scratch/alertmanager" --web.listen-address="127.0.0.1:$am_port" \
  --cluster.listen-address= --log.level=warn >"$scratch/alertmanager.log" 2>&1 &
am_pid=$!
pids+=("$am_pid")
watched+=("$am_pid")
am_ready() { curl -sf "http://127.0.0.1:$am_port/-/ready" >/dev/null; }
wait_for 60 am_ready || fail "Alertmanager did not get ready: $(tail -n 5 "$scratch/alertmanager.log")"

runner_start=$(now)
"$build/tools/runner/zkm-host" --plugin "$build/plugin/kelvor_3.so" \
  --config "$scratch/site/site.json" --interval 5 --metrics 127.0.0.1:0 \
  --metrics-registers none --log-level notice >"$scratch/host.out" 2>"$scratch/host.err" &
host_pid=$!
pids+=("$host_pid")
watched+=("$host_pid")
metrics_port() { sed -n 's|^zkm-host: metrics at http://127\.0\.0\.1:\([0-9]*\)/metrics$|\1|p' \
  "$scratch/host.out"; }
have_port() { [ -n "$(metrics_port)" ]; }
wait_for 60 have_port || fail "zkm-host did not serve its metrics: $(tail -n 5 "$scratch/host.err")"

prom_port=$(free_port)
cat >"$scratch/prometheus.yml" <<EOF
global:
  scrape_interval: 15s
  evaluation_interval: 15s
rule_files:
  - $source/packaging/kelvor_3.rules.yml
alerting:
  alertmanagers:
    - static_configs:
        - targets: ['127.0.0.1:$am_port']
scrape_configs:
  - job_name: zkm-host
    static_configs:
      - targets: ['127.0.0.1:$(metrics_port)']
EOF
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/prometheus" \
  --web.listen-address="127.0.0.1:$prom_port" --log.level=warn >"$scratch/prometheus.log" 2>&1 &
prom_pid=$!
pids+=("$prom_pid")
watched+=("$prom_pid")
prom_ready() { curl -sf "http://127.0.0.1:$prom_port/-/ready" >/dev/null; }
wait_for 60 prom_ready || fail "Prometheus did not get ready: $(tail -n 5 "$scratch/prometheus.log")"
# Pumps A and B and Fan F up in Prometheus: the faults to come are changes
# it has seen.
site_up() {
  curl -s "http://127.0.0.1:$prom_port/api/v1/query" \
    --data-urlencode 'query=count(kelvor_device_up{device=~"1|2|6"} == 1) == 3' |
    grep -q '"result":\[{'
}
wait_for 90 site_up || fail "Prometheus did not see devices 1, 2 and 6 up in 90 s"

a_at=$(now)
stop "${sim_pids[a]}"
b_due=$(awk -v a="$a_at" 'BEGIN { printf "%.3f", a + 120 }')
wait_for 150 reached "$b_due" || fail "a process of the chain ended (see the logs)"
b_at=$(now)
stop "${sim_pids[b]}"

cat >"$scratch/faults" <<EOF
KelvorDeviceLeftOut 4 $runner_start no [ALARM] section, from the start
KelvorDeviceDown 5 $runner_start exception at register 1400, from the start
KelvorDeviceDown 1 $a_at simulator stopped
KelvorDeviceDown 2 $b_at simulator stopped 2 min after device 1's
KelvorDeviceFlapping 3 $runner_start every other connection dropped, from the start
EOF
all_told() { python3 bench/alert_webhook.py report "$scratch/notifications" "$scratch/faults" \
  >/dev/null; }
end_at=$(awk -v s="$runner_start" 'BEGIN { printf "%.0f", s + 1200 }')
wait_for $((end_at - $(date +%s))) all_told || keep=1

printf 'alerts of one site: zkm-host polls every 5 s; Prometheus scrapes and evaluates every 15 s;\n'
printf 'Alertmanager with packaging/alertmanager.yml (group_wait %s, group_interval %s)\n' \
  "$(sed -n 's/^ *group_wait: *//p' packaging/alertmanager.yml)" \
  "$(sed -n 's/^ *group_interval: *//p' packaging/alertmanager.yml)"
python3 bench/alert_webhook.py report "$scratch/notifications" "$scratch/faults" ||
  fail "an expected alert was not told within 20 minutes of the start"

# shellcheck shell=bash
# Starts kelvor-sim on a free loopback port and waits for its ready line,
# which it prints once it listens: reading that line is the wait.
# Usage: source scripts/lib/sim.bash
#        start_sim SIM_PROGRAM SCRATCH_DIR [kelvor-sim options...]
#          sets sim_pid and sim_port, or prints why not and returns 1;
#          the simulator's standard error goes to SCRATCH_DIR/sim.err, with
#          a line per connection when sim_report_connections=1
#        stop_sim    stops it (by its pid) and waits for it; safe to repeat
#        write_site_file SITE_DIR DEVICES PORT [PORT_STEP [DATA_ID_STEP]]
#          SITE_DIR/site.json with DEVICES devices numbered from 1 at
#          127.0.0.1, device n on PORT + (n-1) x PORT_STEP with data id
#          7001 + (n-1) x DATA_ID_STEP (steps 0 by default: one unit), and
#          the example signal file in SITE_DIR/ini

sim_pid=
sim_port=

start_sim() {  # program scratch-dir [options...]
  local program=$1 scratch=$2
  shift 2
  # Its output on a pipe held open here, so its one ready line can be read
  # as soon as it listens, and nothing it writes later can block it.
  rm -f "$scratch/sim.out"
  mkfifo "$scratch/sim.out"
  local quiet=(--quiet)
  [ "${sim_report_connections:-0}" = 1 ] && quiet=()
  "$program" --port 0 "${quiet[@]}" "$@" >"$scratch/sim.out" 2>"$scratch/sim.err" &
  sim_pid=$!
  exec {sim_fd}<"$scratch/sim.out"
  local ready=
  if ! read -r -t 30 ready <&"$sim_fd"; then
    echo "kelvor-sim (pid $sim_pid) printed no ready line in 30 s:" >&2
    cat "$scratch/sim.err" >&2
    return 1
  fi
  sim_port=${ready##*:}
  if [[ "$ready" != "kelvor-sim listening on 127.0.0.1:"* || ! "$sim_port" =~ ^[0-9]+$ ]]; then
    echo "unexpected first line from kelvor-sim: '$ready'" >&2
    return 1
  fi
}

stop_sim() {
  if [ -n "${sim_pid:-}" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    exec {sim_fd}<&-
  fi
}

write_site_file() {  # site-dir devices port [port-step [data-id-step]]
  local dir=$1 devices=$2 port=$3 port_step=${4:-0} id_step=${5:-0} i
  mkdir -p "$dir/ini"
  cp "$(dirname "${BASH_SOURCE[0]}")/../../examples/site/ini/kelvor_3.ini" "$dir/ini/"
  {
    printf '{"devices": ['
    for ((i = 0; i < devices; i++)); do
      [ "$i" -gt 0 ] && printf ',\n'
      printf '{"number": %d, "data_id": %d, "ip": "127.0.0.1", "port": %d}' \
        $((i + 1)) $((7001 + i * id_step)) $((port + i * port_step))
    done
    printf ']}\n'
  } >"$dir/site.json"
}

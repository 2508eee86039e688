#!/usr/bin/env bash
# Checks the zkm-host@.service unit as kelvor3-tools installs it:
#
# - systemd-analyze verify finds no fault in it, for an instance
#   (zkm-host@demo.service): every key known and every value parsed (verify
#   only warns of those, so any line it prints fails the check), the
#   specifiers resolved, ExecStart= and ExecReload= naming executables that
#   exist, its dependencies loadable;
# - systemd-analyze security --offline=yes rates its exposure at most
#   MAX_EXPOSURE (default 2.0).
#
# No running systemd is needed (none runs in a container or on CI): both
# commands read unit files from a scratch root (--root). The root holds the
# tools component installed with the prefix /usr, as the package lays it
# out, so the unit is found where it is installed and its ExecStart= finds
# the installed zkm-host; beside them the machine's own system units, which
# verify loads for the unit's dependencies (sysinit.target,
# network-online.target, ...), and a stand-in for /bin/kill (ExecReload=),
# which procps provides on a unit.
#
# Usage: check_service_unit.sh CMAKE BUILD_DIR [MAX_EXPOSURE]
set -euo pipefail
cmake=${1:?usage: check_service_unit.sh CMAKE BUILD_DIR [MAX_EXPOSURE]}
build=${2:?usage: check_service_unit.sh CMAKE BUILD_DIR [MAX_EXPOSURE]}
max_exposure=${3:-2.0}
unit=zkm-host@.service
instance=zkm-host@demo.service

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is missing: install the Debian package systemd (scripts/deps systemd)" >&2
  exit 1
fi
system_units=""
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -f "$dir/sysinit.target" ]; then system_units=$dir; break; fi
done
if [ -z "$system_units" ]; then
  echo "no system units (sysinit.target) on this machine: install the Debian package systemd" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root

# --- the scratch root ---------------------------------------------------------
if ! DESTDIR=$root "$cmake" --install "$build" --component tools --prefix /usr \
     >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  echo "cmake --install $build --component tools failed" >&2
  exit 1
fi
installed=$root/usr/lib/systemd/system/$unit
if [ ! -f "$installed" ]; then
  echo "the tools component installs no /usr/lib/systemd/system/$unit" >&2
  exit 1
fi
# The system's units, without replacing any the component installed.
cp -a -n "$system_units/." "$root/usr/lib/systemd/system/"
mkdir -p "$root/bin"
printf '#!/bin/sh\n' >"$root/bin/kill"
chmod 755 "$root/bin/kill"

export SYSTEMD_COLORS=0 SYSTEMD_PAGER=cat SYSTEMD_LOG_COLOR=0
failures=0

# --- verify ---------------------------------------------------------------------
# --man=no: the manual page the unit names (Documentation=) is only made for
# the packages (KELVOR_MANPAGES).
status=0
output=$(systemd-analyze verify --man=no --root="$root" "$instance" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$output" ]; then
  echo "$output" >&2
  echo "$unit: systemd-analyze verify $instance: status $status, and the lines above" >&2
  failures=$((failures + 1))
else
  echo "$unit: systemd-analyze verify $instance: no fault"
fi

# --- security -------------------------------------------------------------------
# Its last line: "→ Overall exposure level for zkm-host@demo.service: 1.2 OK 🙂".
status=0
report=$(systemd-analyze security --offline=yes --root="$root" "$instance" 2>/dev/null) || status=$?
overall=$(grep -F "Overall exposure level for $instance:" <<<"$report" || true)
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p' <<<"$overall")
if [ "$status" -ne 0 ] || [ -z "$exposure" ]; then
  echo "$report" >&2
  echo "$unit: systemd-analyze security --offline=yes $instance: status $status, no exposure level" >&2
  failures=$((failures + 1))
elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e > m) }'; then
  # The settings that cost something, to show what changed.
  grep '✗' <<<"$report" >&2 || true
  echo "$unit: exposure level $exposure is above $max_exposure (settings that count above)" >&2
  failures=$((failures + 1))
else
  echo "$unit: ${overall#→ }"
fi

exit $((failures > 0))

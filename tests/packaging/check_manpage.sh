#!/usr/bin/env bash
# Checks the manual pages of zkm-host and kelvor-sim as the package build
# makes them (cmake/manpage.sh, help2man): zkm-host's carries the closing
# sections of its --help as sections of its own, SIGNALS, METRICS, EXIT
# STATUS, FILES and SEE ALSO, each once and none left in the description;
# kelvor-sim's, whose help has none, is made all the same; man reads both
# without a warning. Skipped (status 77) without help2man or man.
#
# Usage: check_manpage.sh ZKM_HOST KELVOR_SIM SCRATCH_DIR
set -euo pipefail
usage="usage: check_manpage.sh ZKM_HOST KELVOR_SIM SCRATCH_DIR"
zkm_host=${1:?$usage}
kelvor_sim=${2:?$usage}
scratch=${3:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
manpage=$here/../../cmake/manpage.sh

for program in help2man man; do
  if ! command -v "$program" >/dev/null; then
    echo "SKIP: $program is not installed (apt-get install help2man man-db)"
    exit 77
  fi
done
rm -rf "$scratch"
mkdir -p "$scratch"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# Each program under its own name, as the package build runs it.
for program in "$zkm_host" "$kelvor_sim"; do
  name=$(basename "$program")
  mkdir -p "$scratch/run"
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$program" >"$scratch/run/$name"
  chmod +x "$scratch/run/$name"
  SOURCE_DATE_EPOCH=0 sh "$manpage" help2man "$scratch/run/$name" "$scratch/$name.1" \
    --no-info --section=1 --name="$name" --version-string=0 --source=kelvor3
  # What lintian asks of a page: man formats it without a warning.
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
               "$scratch/$name.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns of $name.1: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$scratch/$name.1" 2>/dev/null |
    col -b >"$scratch/$name.txt"
done

text=$scratch/zkm-host.txt
headings=$(grep -E '^[A-Z][A-Z ]+$' "$text" | tr '\n' '|')
expected="NAME|SYNOPSIS|DESCRIPTION|SIGNALS|METRICS|EXIT STATUS|FILES|SEE ALSO|"
[ "$headings" = "$expected" ] || fail "zkm-host.1 has the sections '$headings', not '$expected'"
# The entries are where the help put them, and nowhere else.
section() { awk -v want="$1" '/^[A-Z][A-Z ]+$/ { in_it = ($0 == want); next } in_it' "$text"; }
section SIGNALS | grep -q '^ *SIGHUP ' || fail "SIGNALS of zkm-host.1 has no SIGHUP"
section 'EXIT STATUS' | grep -q '^ *78 *a configuration error' ||
  fail "EXIT STATUS of zkm-host.1 has no 78"
section FILES | grep -q '^ */etc/kelvor_3/NAME/site.json$' ||
  fail "FILES of zkm-host.1 has no /etc/kelvor_3/NAME/site.json"
section METRICS | grep -q '^ */-/ready$' || fail "METRICS of zkm-host.1 has no /-/ready"
section 'SEE ALSO' | grep -q 'kelvor-sim(1), systemd.service(5)' ||
  fail "SEE ALSO of zkm-host.1 names neither kelvor-sim(1) nor systemd.service(5)"
# Each once: the help's sections are not also in the description.
for entry in SIGHUP /-/ready 'a configuration error' 'kelvor-sim(1)'; do
  count=$(grep -cF -- "$entry" "$text" || true)
  [ "$count" -eq 1 ] || fail "zkm-host.1 has '$entry' in $count lines, not 1"
done
for heading in Signals: 'Metrics (' 'Exit status:' 'See also:'; do
  ! grep -qF -- "$heading" "$text" || fail "zkm-host.1 still has the help's heading '$heading'"
done
grep -q -- '--serve-record' "$scratch/kelvor-sim.txt" || fail "kelvor-sim.1 has no options"

if [ "$status" -ne 0 ]; then
  echo "(pages and their text in $scratch)" >&2
  exit 1
fi
echo "manual pages of zkm-host and kelvor-sim: sections as expected"

#!/usr/bin/env bash
# Runs a chaos run with a planted fault (the command after KIND) and passes
# only when it fails with status 1 naming the promise the plant breaks.
# Usage: expect_caught.sh KIND COMMAND...
set -uo pipefail
kind=$1
shift
case "$kind" in
  record-byte) promise=1 ;;
  lost-uncounted) promise=2 ;;
  down-line) promise=3 ;;
  watchdog-gap) promise=4 ;;
  *)
    echo "expect_caught.sh: unknown plant '$kind'" >&2
    exit 2
    ;;
esac
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" -ne 1 ]; then
  echo "expect_caught.sh: the run with $kind planted exited $status, not 1" >&2
  exit 1
fi
first=$(printf '%s\n' "$out" | grep -m1 -o 'broken promise ([0-9])')
if [ "$first" != "broken promise ($promise)" ]; then
  echo "expect_caught.sh: $kind should break promise ($promise); the run reported: ${first:-none}" >&2
  exit 1
fi

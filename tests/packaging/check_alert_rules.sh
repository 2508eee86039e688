#!/usr/bin/env bash
# Checks the Prometheus alerting rules that kelvor3-tools ships: promtool
# check rules (syntax, expressions, templates), then promtool test rules on
# their test file, which fires and holds back every alert on made-up series.
#
# Usage: check_alert_rules.sh RULES TEST_FILE
set -euo pipefail
rules=${1:?usage: check_alert_rules.sh RULES TEST_FILE}
test_file=${2:?usage: check_alert_rules.sh RULES TEST_FILE}

if ! command -v promtool >/dev/null; then
  echo "promtool is missing: install the Debian package prometheus (scripts/deps prometheus)" >&2
  exit 1
fi
promtool check rules "$rules"
# The test file names its rule file relative to its own folder.
promtool test rules "$test_file"

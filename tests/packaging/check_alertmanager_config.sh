#!/usr/bin/env bash
# Checks the example Alertmanager configuration that kelvor3-tools ships:
# amtool check-config (its routes, receivers and inhibit rules as
# Alertmanager reads them).
#
# Usage: check_alertmanager_config.sh CONFIG
set -euo pipefail
config=${1:?usage: check_alertmanager_config.sh CONFIG}

if ! command -v amtool >/dev/null; then
  echo "amtool is missing: install the Debian package prometheus-alertmanager" \
    "(scripts/deps prometheus-alertmanager)" >&2
  exit 1
fi
amtool check-config "$config"

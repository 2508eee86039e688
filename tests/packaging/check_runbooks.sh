#!/usr/bin/env bash
# Checks that every alerting rule links to its runbook: each alert of RULES
# has a runbook_url annotation naming the runbooks document as kelvor3-tools
# installs it (/usr/share/doc/kelvor3-tools/runbooks.md), at an anchor that
# RUNBOOKS has, the heading "## ALERTNAME" (anchor: the name in lower case).
#
# Usage: check_runbooks.sh RULES RUNBOOKS
set -euo pipefail
rules=${1:?usage: check_runbooks.sh RULES RUNBOOKS}
runbooks=${2:?usage: check_runbooks.sh RULES RUNBOOKS}
prefix=file:///usr/share/doc/kelvor3-tools/runbooks.md#

mapfile -t alerts < <(sed -n 's/^ *- alert: *\([A-Za-z0-9_]*\) *$/\1/p' "$rules")
[ ${#alerts[@]} -gt 0 ] || { echo "$rules: no alert found" >&2; exit 1; }
mapfile -t urls < <(sed -n 's/^ *runbook_url: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$rules")
failed=0
if [ ${#urls[@]} -ne ${#alerts[@]} ]; then
  echo "$rules: ${#alerts[@]} alerts but ${#urls[@]} runbook_url annotations" >&2
  failed=1
fi
for i in "${!alerts[@]}"; do
  alert=${alerts[$i]}
  anchor=$(printf '%s' "$alert" | tr '[:upper:]' '[:lower:]')
  if [ "${urls[$i]:-}" != "$prefix$anchor" ]; then
    echo "$rules: $alert: runbook_url is '${urls[$i]:-}', expected '$prefix$anchor'" >&2
    failed=1
  fi
  if ! grep -qx "## $alert" "$runbooks"; then
    echo "$runbooks: no section '## $alert' (anchor #$anchor) for the alert $alert" >&2
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "${#alerts[@]} alerts, each with its runbook in $runbooks"
exit $failed

# shellcheck shell=bash
# The record's size, from the plug-in's own record layout: the one place it
# is written. Usage: source scripts/lib/record.bash; then $record_size.
record_size=$(sed -n 's/.*\<kRecordSize = \([0-9][0-9]*\);.*/\1/p' record/kelvor_3_data.h)
if [[ ! "$record_size" =~ ^[0-9]+$ ]]; then
  echo "scripts/lib/record.bash: no kRecordSize in record/kelvor_3_data.h" >&2
  exit 1
fi

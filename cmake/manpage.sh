#!/bin/sh
# Makes the manual page of a tool with help2man from its --help, whose closing
# sections (Signals:, Files:, Exit status:, ...) become sections of the page
# (cmake/help_sections.awk).
#
# Usage: manpage.sh HELP2MAN PROGRAM PAGE [HELP2MAN OPTION]...
# PROGRAM is run as it is (a script that runs the tool under an emulator will
# do); the page is named after its file name. Writes PAGE, and PAGE.d/ with
# what it is made from.
set -eu
[ $# -ge 3 ] || { echo "usage: manpage.sh HELP2MAN PROGRAM PAGE [HELP2MAN OPTION]..." >&2; exit 2; }
help2man=$1 program=$2 page=$3
shift 3
awk_script=$(cd "$(dirname "$0")" && pwd)/help_sections.awk
work=$page.d
name=$(basename "$program")
rm -rf "$work"
mkdir -p "$work"
"$program" --help >"$work/help" || {
  echo "manpage.sh: $program --help failed (status $?)" >&2
  exit 1
}
awk -v part=head -f "$awk_script" "$work/help" >"$work/head"
awk -v part=include -f "$awk_script" "$work/help" >"$work/sections.h2m"
# What help2man runs: the help without its sections, and the program itself
# for anything else.
cat >"$work/$name" <<SCRIPT
#!/bin/sh
if [ "\$1" = --help ]; then exec cat '$work/head'; fi
exec '$program' "\$@"
SCRIPT
chmod +x "$work/$name"
# help2man refuses an include file with nothing in it.
include=
[ -s "$work/sections.h2m" ] && include=--include=$work/sections.h2m
"$help2man" ${include:+"$include"} "$@" "--output=$page" "$work/$name"

# Splits a program's --help for help2man (cmake/manpage.sh). The sections
# that end it ("Signals:", "Files:", "Exit status:", ...: a heading at the
# start of a line, then entries indented by two) are manual page sections of
# their own, not subsections of the description, which is all help2man would
# make of most of them.
#   awk -v part=head -f help_sections.awk HELP      the text before them
#   awk -v part=include -f help_sections.awk HELP   them, as an include file
#                                                   of help2man, in roff
# An entry is "  COLUMN  text", its text going on in lines indented further;
# a column too long for its place stands on a line of its own.
function roff(text) {
  gsub(/\\/, "\\e", text)
  gsub(/-/, "\\-", text)
  return text
}
# A line of text may not start with a control character of roff.
function line(text) {
  if (text ~ /^[.']/) text = "\\&" text
  print text
}
function flush() {
  if (column == "") return
  if (body == "") {
    print ".br"
    line(roff(column))
  } else {
    print ".TP"
    line("\\fB" roff(column) "\\fR")
    line(roff(body))
  }
  column = ""
  body = ""
}
/^(Signals|Files|Metrics|Exit status|See also)( \(.*\))?:$/ {
  sections = 1
  if (part != "include") next
  flush()
  heading = $0
  sub(/:$/, "", heading)
  note = ""
  if (match(heading, / \(.*\)$/)) {
    note = substr(heading, RSTART + 2, RLENGTH - 3)
    heading = substr(heading, 1, RSTART - 1)
  }
  print "[" toupper(heading) "]"
  if (note != "") line(roff(note))
  next
}
part == "head" && !sections { print; next }
part != "include" || !sections { next }
/^  [^ ]/ {
  flush()
  text = substr($0, 3)
  split_at = index(text, "  ")
  if (split_at == 0) {
    column = text
  } else {
    column = substr(text, 1, split_at - 1)
    body = substr(text, split_at)
    sub(/^ +/, "", body)
  }
  next
}
/^   +[^ ]/ {
  text = $0
  sub(/^ +/, "", text)
  body = body == "" ? text : body " " text
  next
}
/^$/ { flush(); print ""; next }
END { flush() }

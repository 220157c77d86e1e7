#!/bin/sh
# changelog.sh CHANGELOG.md PACKAGE MAINTAINER OUT: the Debian changelog of
# the .deb (/usr/share/doc/PACKAGE/changelog.gz), made from the project's
# CHANGELOG.md: one entry per "## [VERSION] - YYYY-MM-DD" release (changes
# under "## [Unreleased]" wait for their release), its
# "### Added/Changed/Fixed" groups as "*" items and each list item as a "-"
# item under them, wrapped to 78 columns, markdown backquotes dropped, and
# compressed with gzip -9n (no name or time stamp, so the same text gives the
# same bytes). An entry's time is 12:00 UTC, a minute later for each earlier
# release of the same day, so that the entries' times rise with the versions.
set -eu
changelog=$1 package=$2 maintainer=$3 out=$4

LC_ALL=C awk -v package="$package" -v maintainer="$maintainer" '
function flush_item() {
  if (item != "") { wrap(item, "    - ", "      "); item = "" }
}
function close_entry() {
  flush_item()
  if (version != "") {
    earlier = released[date] - (++seen[date])
    cmd = sprintf("LC_ALL=C date -u -R -d \"%s 12:%02d\"", date, earlier)
    cmd | getline stamp
    close(cmd)
    print ""
    print " -- " maintainer "  " stamp
    entries++
  }
}
function wrap(text, first, rest,    words, n, i, line) {
  n = split(text, words, " ")
  line = first
  for (i = 1; i <= n; i++) {
    if (line != first && line != rest && length(line) + 1 + length(words[i]) > 78) {
      print line
      line = rest
    }
    line = (line == first || line == rest) ? line words[i] : line " " words[i]
  }
  print line
}
FNR == NR { if (/^## \[/ && !/^## \[Unreleased\]/) released[$4]++; next }
/^## \[Unreleased\]/ { close_entry(); version = ""; next }
/^## \[/ {
  close_entry()
  version = $2; gsub(/[][]/, "", version)
  date = $4
  if (date !~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/) {
    print "changelog.sh: release " version " has no date" > "/dev/stderr"
    exit 1
  }
  if (entries > 0) print ""
  print package " (" version ") unstable; urgency=medium"
  print ""
  next
}
version == "" { next }
/^### / { flush_item(); print "  * " substr($0, 5) ":"; next }
/^- / { flush_item(); item = substr($0, 3); gsub(/`/, "", item); next }
/^  +[^ ]/ && item != "" { text = $0; sub(/^ +/, "", text); gsub(/`/, "", text); item = item " " text; next }
/^$/ { flush_item(); next }
END { close_entry(); if (entries == 0) { print "changelog.sh: no release in the changelog" > "/dev/stderr"; exit 1 } }
' "$changelog" "$changelog" >"$out.txt"
gzip -9n -c "$out.txt" >"$out"
rm -f "$out.txt"

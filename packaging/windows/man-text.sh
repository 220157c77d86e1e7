#!/bin/sh
# man-text.sh GROFF PAGE OUT: a manual page as the text file of the Windows
# package. -rWIN=1 selects the page's Windows text; plain ASCII (-Tascii)
# with no hyphenation (-rHY=0) keeps every dash a "-" that can be searched
# for and pasted; grotty's default width of 78 columns fits an 80-column
# console; no bold, underline or colour escapes (-P-cbou).
set -eu
groff=$1 page=$2 out=$3
here=$(dirname "$0")
"$groff" -t -man -rHY=0 -rWIN=1 -Tascii -P-cbou "$page" >"$out.groff"
"$here/text.sh" "$out" "$out.groff"
rm -f "$out.groff"

#!/bin/sh
# text.sh OUT IN...: writes the inputs, one after the other, as one Windows
# text file: CRLF line ends, and a UTF-8 byte order mark when the text is not
# plain ASCII, so that Notepad and the console read it right.
set -eu
out=$1
shift
tmp="$out.tmp"
cat "$@" | sed -e 's/\r$//' -e 's/$/\r/' >"$tmp"
if LC_ALL=C grep -q '[^[:print:][:space:]]' "$tmp"; then
  { printf '\357\273\277'; cat "$tmp"; } >"$out"
  rm -f "$tmp"
else
  mv "$tmp" "$out"
fi

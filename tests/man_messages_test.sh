#!/usr/bin/env bash
# man_messages_test.sh SOURCE_DIR BUILD_DIR SCRATCH: renders both manual pages
# of a Linux build as users read them (the installed page through man(1), at
# several terminal widths; the Windows text of the .zip through
# packaging/windows/man-text.sh) and checks that every message the programs
# print stands in each rendering as printed, so that grep or findstr for a
# printed line finds its page: no hyphen, break or widened space inside it.
# A message of several lines must stand on consecutive lines, each at the
# first one's column. Each message listed here must also stand in the source
# as the start of a string literal, so that a typo here cannot pass.
set -euo pipefail
source_dir=$(realpath "$1") build=$(realpath "$2") scratch=$(realpath -m "$3")
rm -rf "$scratch"
mkdir -p "$scratch"
fail() {
  echo "man messages test: $*" >&2
  exit 1
}
command -v groff >/dev/null 2>&1 || fail "groff is missing (script/bootstrap installs it)"

# The messages as printed; a line end within one is a line end on the
# screen. A prefix ending in a space stands for a message that goes on with
# a path.
ledrane=(
  "Output File Path: "
  "Done."
  $'Ledrane.exe INPUT_FILE_PATH DECYRPT_KEY \n     ex: Ledrane.exe c:/EncyptionKeyMessage_7E3A61B8D0C2.bin 7E3A61B8D0C2'
  "Can not found input file path."
  "Input data size must be 550 byte."
  "Invalid input key."
  "Can not write output file."
  "Output file exists already."
  "Can not set up the DES cipher."
  "Decryption key is not correct."
)
tovimar=(
  "Decryption Successful!"
  "Decrypted Data File Name: "
  "Done."
  "Decryption Failed!"
  $'Usage:\n      Tovimar servicedata(filePath) decryptKeyTable(filePath)'
  "Can not found XRIT data input file path"
  "Can not found decryption input file path"
  "Invalid XRIT file: damaged header"
  "Invalid XRIT file: no key header"
  "Invalid XRIT file: data field exceeds the file"
  "Writing File Error!"
  "Can not found the coincident KEY INDEX"
  "Can not set up the DES cipher"
  "another watch writes its outputs here: process "
  "--status and --status-prom go with --watch"
  "status not written: "
  "Image segment left out"
)

for message in "${ledrane[@]}" "${tovimar[@]}"; do
  while IFS= read -r line; do
    grep -rqF -- "\"$line" "$source_dir/src" || fail "\"$line\" is no string in src/"
  done <<<"$message"
done

# check TEXT_FILE MESSAGE: MESSAGE's first line anywhere on a line of the
# text (a line end shows no trailing space), each further line alone on the
# next line at the same column.
check() {
  local file=$1 message=$2
  awk -v message="$message" '
    function rtrim(s) { sub(/[ \r]+$/, "", s); return s }
    { sub(/\r$/, ""); text[NR] = $0 }
    END {
      n = split(message, want, "\n")
      first = n > 1 ? rtrim(want[1]) : want[1]
      for (i = 1; i <= NR; i++) {
        column = index(text[i], first)
        if (column == 0) continue
        margin = substr(text[i], 1, column - 1)
        if (n > 1 && margin !~ /^ *$/) continue
        for (k = 2; k <= n; k++)
          if (rtrim(text[i + k - 1]) != margin rtrim(want[k])) break
        if (k > n) exit 0
      }
      exit 1
    }' "$file"
}

renderings=()
for page in Ledrane Tovimar; do
  # The Windows package's text, made as its build makes it.
  out="$scratch/$page.windows.txt"
  "$source_dir/packaging/windows/man-text.sh" "$(command -v groff)" "$build/man/$page.1" "$out" ||
    fail "man-text.sh cannot render $page"
  renderings+=("$page:$out")
  # The installed page, as man shows it on terminals of several widths
  # (groff's own rendering where man is missing).
  for width in 72 80 100 132; do
    out="$scratch/$page.$width.txt"
    if command -v man >/dev/null 2>&1; then
      MANWIDTH=$width man -l "$build/linux-documents/$page.1.gz" >"$out" 2>/dev/null
    else
      groff -t -man -Tutf8 -P-cbou -rLL="$((width - 2))n" "$build/man/$page.1" >"$out"
    fi
    grep -q "MESSAGES AND EXIT STATUS" "$out" || fail "$page does not render at width $width"
    renderings+=("$page:$out")
  done
done

failures=0
for rendering in "${renderings[@]}"; do
  page=${rendering%%:*} file=${rendering#*:}
  if [ "$page" = Ledrane ]; then messages=("${ledrane[@]}"); else messages=("${tovimar[@]}"); fi
  for message in "${messages[@]}"; do
    if ! check "$file" "$message"; then
      echo "man messages test: $(basename "$file") does not show \"${message//$'\n'/\\n}\"" >&2
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] || fail "$failures messages do not stand in the pages as printed"
echo "man messages test: every message stands in both pages as printed, in every rendering"

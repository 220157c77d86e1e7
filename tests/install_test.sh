#!/usr/bin/env bash
# install_test.sh BUILD_DIR PREFIX: installs the build under PREFIX and checks
# what lands there.
set -euo pipefail
build=$1
prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in Ledrane Tovimar; do
  [ -x "$prefix/bin/$program" ] || { echo "missing $prefix/bin/$program"; exit 1; }
  page="$prefix/share/man/man1/$program.1"
  [ -f "$page" ] || { echo "missing $page"; exit 1; }
  if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "MESSAGES AND EXIT STATUS" ||
      { echo "$page does not render"; exit 1; }
  fi
done
# The installed programs run: no argument gives the usage text and 255.
status=0
"$prefix/bin/Tovimar" >/dev/null || status=$?
[ "$status" -eq 255 ] || { echo "installed Tovimar ended with $status"; exit 1; }
echo "installed under $prefix"

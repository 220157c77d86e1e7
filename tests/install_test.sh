#!/usr/bin/env bash
# install_test.sh BUILD_DIR PREFIX: installs the build under PREFIX and checks
# what lands there: both programs, their manual pages (compressed, rendering
# without warnings, with the build's version in the footer and the Linux
# text, not the Windows one), the lower-case links to both, the licence and
# the changelog.
set -euo pipefail
build=$1
prefix=$2
fail() {
  echo "install test: $*" >&2
  exit 1
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in Ledrane Tovimar; do
  [ -x "$prefix/bin/$program" ] || fail "missing $prefix/bin/$program"
  page="$prefix/share/man/man1/$program.1.gz"
  [ -f "$page" ] || fail "missing $page"
  # The footer's version is filled in by the build.
  zcat "$page" | grep -q "^\.TH [A-Z]* 1 .* \"xrit-decrypt $version\" " ||
    fail "$page does not carry version $version on its .TH line"
  if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    grep -q "MESSAGES AND EXIT STATUS" <<<"$text" || fail "$page does not render"
    grep -q "xrit-decrypt $version" <<<"$text" || fail "$page renders without version $version"
    # Without -rWIN=1 the page tells the POSIX facts.
    grep -q "even with SIGKILL" <<<"$text" || fail "$page lacks its Linux text"
    if grep -q "Ctrl+C" <<<"$text"; then fail "$page shows its Windows text on Linux"; fi
  fi
done
# The lower-case commands and their pages are links to the programs' own.
for program in Ledrane Tovimar; do
  command=${program,,}
  [ "$(readlink "$prefix/bin/$command")" = "$program" ] || fail "$prefix/bin/$command is no link to $program"
  [ "$(readlink "$prefix/share/man/man1/$command.1.gz")" = "$program.1.gz" ] ||
    fail "$prefix/share/man/man1/$command.1.gz is no link to $program.1.gz"
done
doc="$prefix/share/doc/xrit-decrypt"
grep -q "^License: Expat$" "$doc/copyright" || fail "missing or foreign $doc/copyright"
zcat "$doc/changelog.gz" | grep -q "^xrit-decrypt ($version) " || fail "$doc/changelog.gz lacks $version"
# The installed programs run: no argument gives the usage text and 255.
status=0
"$prefix/bin/Tovimar" >/dev/null || status=$?
[ "$status" -eq 255 ] || fail "installed Tovimar ended with $status"
echo "installed under $prefix"

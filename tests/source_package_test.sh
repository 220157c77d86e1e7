#!/usr/bin/env bash
# source_package_test.sh BUILD_DIR SCRATCH
#
# Makes the source archive of a build (cpack --config CPackSourceConfig.cmake),
# checks what it holds, unpacks it in a fresh folder and builds and tests it
# there as someone who has only the archive would: the release preset with
# warnings as errors, then its unit and end-to-end suites. The Windows .zip
# points at this archive for rebuilding and relinking the programs.
set -euo pipefail
build=$(realpath "$1")
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(realpath "$scratch")
fail() {
  echo "source package test: $*" >&2
  exit 1
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackSourceConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackSourceConfig.cmake"
name="xrit-decrypt-$version-source"
rm -f "$build/$name.tar.gz"
(cd "$build" && cpack --config CPackSourceConfig.cmake >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log" >&2
  fail "cpack --config CPackSourceConfig.cmake failed"
}
archive="$build/$name.tar.gz"
[ -f "$archive" ] || fail "no $name.tar.gz in $build"

# Every entry lies under the one top folder, none under an install prefix,
# and no build, version control or output file came along.
listing=$(tar tzvf "$archive")
names=$(tar tzf "$archive")
outside=$(grep -v "^$name/" <<<"$names" || true)
[ -z "$outside" ] || fail "entries outside $name/: $(head -n 3 <<<"$outside")"
stray=$(grep -E "^$name/(usr/|build/|build-[^/]*/|\.git/|\.git$|\.cache/)|\.dec$|compile_commands\.json$" \
  <<<"$names" || true)
[ -z "$stray" ] || fail "does not belong in the archive: $(head -n 3 <<<"$stray")"
for path in CMakeLists.txt CMakePresets.json LICENSE THIRD-PARTY-NOTICES.txt CHANGELOG.md \
  src/version.h.in man/Ledrane.1 packaging/windows/README.txt packaging/debian/copyright \
  script/bootstrap; do
  grep -qx "$name/$path" <<<"$names" || fail "$path missing from the archive"
done
# Scripts keep their execute bit: the build runs them as they are.
for path in script/bootstrap script/mingw-codecs script/test packaging/debian/changelog.sh \
  packaging/windows/text.sh tests/package_test.sh; do
  grep -Eq "^-rwx.* $name/$path\$" <<<"$listing" || fail "$path lost its execute bit"
done
size=$(stat -c %s "$archive")
[ "$size" -lt 4000000 ] || fail "$name.tar.gz has $size bytes: a build folder came along?"

# Built and tested where nothing of the checkout is at hand.
tar xzf "$archive" -C "$scratch"
tree="$scratch/$name"
jobs=$(nproc 2>/dev/null || echo 2)
(
  cd "$tree"
  cmake --preset release -DXRIT_WERROR=ON >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; exit 1; }
  cmake --build --preset release -j "$jobs" --target unit_tests e2e_tests >"$scratch/build.log" 2>&1 ||
    { tail -n 40 "$scratch/build.log" >&2; exit 1; }
) || fail "the unpacked archive does not build"
grep -q "#define XRIT_VERSION \"$version\"" "$tree/build/release/include/xrit_version.h" ||
  fail "the unpacked build's xrit_version.h does not say $version"
# A watchdog, not a measure: a run that hangs fails instead of holding up
# the whole of script/test.
for suite in unit_tests e2e_tests; do
  (cd "$scratch" && timeout 900 "$tree/build/release/tests/$suite" --gtest_brief=1 </dev/null) ||
    fail "$suite of the unpacked archive failed (status $?)"
done
echo "source package test: $name.tar.gz ($size bytes) builds and passes its unit and end-to-end suites"

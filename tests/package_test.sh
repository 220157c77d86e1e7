#!/usr/bin/env bash
# package_test.sh deb BUILD_DIR TOOLS_DIR SCRATCH
# package_test.sh zip BUILD_DIR TOOLS_DIR SCRATCH WINE_RUN WINE_PREFIX
#
# Makes the package of a build (cpack), opens it as a user would (dpkg-deb
# for the .deb, unzip for the .zip), and runs the sample set through the
# programs it holds: the key table and both pictures must come back exactly.
# TOOLS_DIR holds make_samples, from a Linux build.
set -euo pipefail
kind=$1 build=$2 tools=$3 scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch/samples"
fail() {
  echo "package test: $*" >&2
  exit 1
}

(cd "$build" && cpack -G "${kind^^}" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log" >&2
  fail "cpack -G ${kind^^} failed"
}
run=()
case $kind in
  deb)
    package=$(ls "$build"/xrit-decrypt_*.deb)
    info=$(dpkg-deb --info "$package")
    grep -q '^ Package: xrit-decrypt' <<<"$info" || fail "no package name in $package"
    grep -q '^ Depends: .*libc6' <<<"$info" || fail "no Depends filled in: $info"
    grep -q '^ Depends: .*libgcrypt20' <<<"$info" || fail "libgcrypt missing from Depends: $info"
    contents=$(dpkg-deb --contents "$package")
    for path in ./usr/bin/Ledrane ./usr/bin/Tovimar ./usr/share/man/man1/Ledrane.1 \
      ./usr/share/man/man1/Tovimar.1; do
      grep -q " $path\$" <<<"$contents" || fail "$path missing from $package"
    done
    dpkg-deb -x "$package" "$scratch/root"
    bin="$scratch/root/usr/bin"
    ext=""
    ;;
  zip)
    wine_run=$5 prefix=$6
    package=$(ls "$build"/xrit-decrypt-*-windows-x86_64.zip)
    (cd "$scratch" && unzip -q "$package") || fail "cannot unzip $package"
    bin=$(dirname "$(ls "$scratch"/xrit-decrypt-*/Ledrane.exe)")
    for file in Tovimar.exe README.md Ledrane.txt Tovimar.txt; do
      [ -f "$bin/$file" ] || fail "$file missing from $package"
    done
    grep -q "MESSAGES AND EXIT STATUS" "$bin/Tovimar.txt" || fail "Tovimar.txt is no manual page"
    run=("$wine_run" "$prefix")
    ext=".exe"
    ;;
  *) fail "no such package kind: $kind" ;;
esac
# Stripped: no symbol table left.
for program in Ledrane Tovimar; do
  if file "$bin/$program$ext" | grep -q 'not stripped'; then fail "$program$ext is not stripped"; fi
done

"$tools/make_samples" "$scratch/samples" >/dev/null
key=$(cat "$scratch/samples/station_key.txt")
message="$scratch/samples/EncyptionKeyMessage_$key.bin"
out=$("${run[@]}" "$bin/Ledrane$ext" "$message" "$key")
[ "$out" = "$(printf 'Output File Path: %s\r\nDone.\r' "$message.dec")" ] || fail "Ledrane printed: $out"
for pair in IMG_SAMPLE_VIS_001.lrit:sample.jpg IMG_SAMPLE_IR_001.hrit:sample.j2k; do
  image="$scratch/samples/${pair%%:*}"
  "${run[@]}" "$bin/Tovimar$ext" "$image" "$message.dec" >/dev/null || fail "Tovimar failed on $image"
  cmp -s "$image.dec" "$scratch/samples/${pair##*:}" || fail "$image.dec is not the picture"
done
echo "package test: $(basename "$package") opens, and its programs decrypt the sample set"

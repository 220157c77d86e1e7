#!/usr/bin/env bash
# package_test.sh deb BUILD_DIR TOOLS_DIR SCRATCH
# package_test.sh zip BUILD_DIR TOOLS_DIR SCRATCH WINE_RUN WINE_PREFIX
#
# Makes the package of a build (cpack), opens it as a user would (dpkg-deb
# for the .deb, unzip for the .zip), checks the documents it carries and
# that lintian finds nothing wrong with the .deb, and runs the sample set
# through the programs it holds: the key table and both pictures must come
# back exactly, and each program's --version names the package's version.
# TOOLS_DIR holds make_samples, from a Linux build.
set -euo pipefail
kind=$1 build=$(realpath "$2") tools=$(realpath "$3") scratch=$(realpath -m "$4")
rm -rf "$scratch"
mkdir -p "$scratch/samples"
fail() {
  echo "package test: $*" >&2
  exit 1
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
(cd "$build" && cpack -G "${kind^^}" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log" >&2
  fail "cpack -G ${kind^^} failed"
}
run=()
case $kind in
  deb)
    package="$build/xrit-decrypt_${version}_amd64.deb"
    [ -f "$package" ] || fail "no $(basename "$package") in $build"
    info=$(dpkg-deb --info "$package")
    grep -q '^ Package: xrit-decrypt$' <<<"$info" || fail "no package name in $package"
    grep -q "^ Version: $version\$" <<<"$info" || fail "the package does not say version $version: $info"
    grep -q '^ Depends: .*libc6' <<<"$info" || fail "no Depends filled in: $info"
    grep -q '^ Depends: .*libgcrypt20' <<<"$info" || fail "libgcrypt missing from Depends: $info"
    contents=$(dpkg-deb --contents "$package")
    doc=./usr/share/doc/xrit-decrypt
    for path in ./usr/bin/Ledrane ./usr/bin/Tovimar ./usr/share/man/man1/Ledrane.1.gz \
      ./usr/share/man/man1/Tovimar.1.gz $doc/copyright $doc/changelog.gz \
      ./usr/lib/systemd/system/tovimar-watch@.service ./usr/lib/sysusers.d/xrit-decrypt.conf \
      $doc/examples/tovimar-watch.conf; do
      grep -q " $path\$" <<<"$contents" || fail "$path missing from $package"
    done
    # Debian commands are lower case: each program and its page under its
    # lower-case name too, as a link.
    for program in Ledrane Tovimar; do
      command=${program,,}
      for link in "./usr/bin/$command -> $program" "./usr/share/man/man1/$command.1.gz -> $program.1.gz"; do
        grep -q " $link\$" <<<"$contents" || fail "no link $link in $package"
      done
    done
    # Debian's own checks: no error and no warning (lintian warns about
    # running as root, which is no finding about the package).
    # Its own temporary folder: lintian leaves a file of its own there.
    mkdir -p "$scratch/lintian-tmp"
    if ! TMPDIR="$scratch/lintian-tmp" lintian --fail-on error,warning "$package" \
      >"$scratch/lintian.log" 2>&1; then
      cat "$scratch/lintian.log" >&2
      fail "lintian finds fault with $(basename "$package")"
    fi
    dpkg-deb -x "$package" "$scratch/root"
    # The unit as systemd reads it: an instance of it, its program the one
    # the package holds (this machine need not have it installed), every
    # directive known (an unknown one is only warned about: no word at all).
    if command -v systemd-analyze >/dev/null 2>&1; then
      unit="$scratch/tovimar-watch@station.service"
      sed "s|^ExecStart=/usr/bin/Tovimar |ExecStart=$scratch/root/usr/bin/Tovimar |" \
        "$scratch/root/usr/lib/systemd/system/tovimar-watch@.service" >"$unit"
      grep -q "^ExecStart=$scratch/root/usr/bin/Tovimar --watch .*--settings /etc/tovimar/%i.conf\$" \
        "$unit" || fail "the unit does not start the watch with --settings /etc/tovimar/%i.conf"
      said=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $said"
      [ -z "$said" ] || fail "systemd-analyze verify: $said"
    else
      echo "package test: no systemd-analyze here: the unit is not verified" >&2
    fi
    # The example settings hold no line that Tovimar refuses (--help after
    # them: the file is read, nothing is run).
    example="$scratch/root/$doc/examples/tovimar-watch.conf"
    "$scratch/root/usr/bin/Tovimar" --settings "$example" --help >/dev/null 2>"$scratch/example.err" ||
      fail "the example settings are refused: $(cat "$scratch/example.err")"
    # The changelog: Debian's form, newest release first, made with gzip -9n
    # (no file name, no time stamp: FLG and MTIME of the header are zero).
    changelog="$scratch/root/$doc/changelog.gz"
    header=$(od -An -tx1 -N8 "$changelog" | tr -d ' \n')
    [ "$header" = "1f8b080000000000" ] || fail "changelog.gz is not compressed with gzip -9n: $header"
    first=$(zcat "$changelog" | head -n 1)
    [ "$first" = "xrit-decrypt ($version) unstable; urgency=medium" ] ||
      fail "the changelog begins with: $first"
    grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
      "$scratch/root/$doc/copyright" || fail "the copyright file is not in Debian's format"
    bin="$scratch/root/usr/bin"
    ext=""
    # The lower-case command is the program.
    status=0
    said=$("$bin/tovimar" --version | head -n 1) || status=$?
    [ "$said" = "Tovimar $version" ] || fail "tovimar --version says \"$said\" (status $status)"
    ;;
  zip)
    wine_run=$5 prefix=$6
    package="$build/xrit-decrypt-$version-windows-x86_64.zip"
    [ -f "$package" ] || fail "no $(basename "$package") in $build"
    (cd "$scratch" && unzip -q "$package") || fail "cannot unzip $package"
    bin="$scratch/xrit-decrypt-$version-windows-x86_64"
    found=$(cd "$bin" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')
    expected="LICENSE.txt Ledrane.exe Ledrane.txt README.txt THIRD-PARTY-NOTICES.txt Tovimar.exe Tovimar.txt "
    [ "$found" = "$expected" ] || fail "the .zip holds $found, not $expected"
    # Windows text files: every line ends in CRLF, no U+2010 hyphen (E2 80 90)
    # that a console shows as garbage, and the manual pages fit 80 columns.
    for file in README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt Ledrane.txt Tovimar.txt; do
      if LC_ALL=C grep -qv $'\r$' "$bin/$file" ||
        [ "$(tail -c 2 "$bin/$file" | od -An -tx1 | tr -d ' ')" != 0d0a ]; then
        fail "$file has a line that does not end in CRLF"
      fi
      if LC_ALL=C grep -q $'\xe2\x80\x90' "$bin/$file"; then fail "$file holds a U+2010 hyphen"; fi
      # Plain ASCII, or UTF-8 with its byte order mark.
      if LC_ALL=C grep -q '[^[:print:][:space:]]' "$bin/$file" &&
        [ "$(head -c 3 "$bin/$file" | od -An -tx1 | tr -d ' ')" != efbbbf ]; then
        fail "$file is neither ASCII nor UTF-8 with a byte order mark"
      fi
    done
    for file in README.txt Ledrane.txt Tovimar.txt; do
      long=$(tr -d '\r' <"$bin/$file" | awk 'length > 80 { print FNR ": " $0 }' | head -n 3)
      [ -z "$long" ] || fail "$file has lines over 80 columns: $long"
    done
    for page in Ledrane Tovimar; do
      grep -q "MESSAGES AND EXIT STATUS" "$bin/$page.txt" || fail "$page.txt is no manual page"
      grep -q "xrit-decrypt $version" "$bin/$page.txt" || fail "$page.txt does not name version $version"
      grep -q "Ctrl+C" "$bin/$page.txt" || fail "$page.txt lacks its Windows text"
    done
    # What does not hold on Windows is not said there.
    for word in 0600 0666 umask FIFO signal 'symbolic link' xargs; do
      said=$(cd "$bin" && grep -il -- "$word" README.txt Ledrane.txt Tovimar.txt | tr '\n' ' ' || true)
      [ -z "$said" ] || fail "\"$word\" stands in $said"
    done
    grep -q "xrit-decrypt-VERSION-source.tar.gz" "$bin/THIRD-PARTY-NOTICES.txt" ||
      fail "the notices do not point at the source archive"
    # The source archive that the notices promise beside the .zip.
    (cd "$build" && cpack --config CPackSourceConfig.cmake >"$scratch/cpack-source.log" 2>&1) ||
      { cat "$scratch/cpack-source.log" >&2; fail "no source archive from the Windows build"; }
    [ -f "$build/xrit-decrypt-$version-source.tar.gz" ] ||
      fail "no xrit-decrypt-$version-source.tar.gz beside the .zip"
    grep -q "^  libgcrypt  *[0-9]" "$bin/THIRD-PARTY-NOTICES.txt" ||
      fail "the notices do not name the libgcrypt version built in"
    # The picture codecs in Tovimar.exe: each one's version and licence, and
    # the acknowledgement that libjpeg's licence asks for.
    for library in libjpeg-turbo OpenJPEG libpng zlib; do
      grep -q "^  $library  *[0-9]" "$bin/THIRD-PARTY-NOTICES.txt" ||
        fail "the notices do not name the $library version built in"
      grep -q "^[0-9]*\. $library"$'\r$' "$bin/THIRD-PARTY-NOTICES.txt" ||
        fail "the notices have no section with the licence of $library"
    done
    grep -q "based in part on the work of the Independent JPEG Group" "$bin/THIRD-PARTY-NOTICES.txt" ||
      fail "the notices do not say that the software is based in part on the work of the IJG"
    # The version resource of each .exe (UTF-16 strings: strings -el).
    for program in Ledrane Tovimar; do
      resource=$(strings -el "$bin/$program.exe")
      for value in FileVersion ProductVersion; do
        grep -A1 -x "$value" <<<"$resource" | grep -qx "$version" ||
          fail "$program.exe has no $value $version"
      done
      grep -qx "$program.exe" <<<"$resource" || fail "$program.exe has no OriginalFilename"
      grep -q "^$program: " <<<"$resource" || fail "$program.exe has no FileDescription of its own"
      grep -q "LGPL-2.1-or-later" <<<"$resource" || fail "$program.exe names no licence in its Comments"
    done
    # Linked statically: each .exe imports only DLLs of Windows itself, never
    # a MinGW-w64 runtime DLL (libstdc++-6, libgcc_s, libwinpthread-1) or a
    # libgcrypt DLL, as the notices say.
    for program in Ledrane Tovimar; do
      imports=$(x86_64-w64-mingw32-objdump -p "$bin/$program.exe" | sed -n 's/^\tDLL Name: //p')
      [ -n "$imports" ] || fail "no imports read from $program.exe"
      foreign=$(grep -viE '^(kernel32|advapi32|user32|ws2_32|msvcrt|ntdll|bcrypt|shell32|ole32)\.dll$' \
        <<<"$imports" || true)
      [ -z "$foreign" ] || fail "$program.exe needs DLLs beside it: $foreign"
    done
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
# The programs name the version of the package they came in.
for program in Ledrane Tovimar; do
  status=0
  said=$("${run[@]}" "$bin/$program$ext" --version | head -n 1 | tr -d '\r') || status=$?
  [ "$said" = "$program $version" ] || fail "$program$ext --version says \"$said\" (status $status), not \"$program $version\""
done
echo "package test: $(basename "$package") opens, carries its documents, and its programs decrypt the sample set"

#!/bin/sh
# built-with.sh CXX GCRYPT_INCLUDE_DIR [CODECS_PREFIX]: the closing section of the Windows
# package's third-party notices: the versions of the libraries inside this
# build's .exe files and, where a Debian package brought them, that
# package's source name and version, so that their sources can be found at
# the very versions. A library built by hand is named as such. The headers
# are the ones the compiler reads with -I GCRYPT_INCLUDE_DIR, as the build does.
# The picture codecs are named from CODECS_PREFIX/share/xrit-decrypt/codecs.txt,
# which script/mingw-codecs writes as it builds them from Debian's sources.
set -eu
cxx=$(command -v "$1") include=$2 codecs=${3:-}
header() { # NAME: the path of the header NAME that the compiler reads for gcrypt.h
  printf '#include <gcrypt.h>\n' | "$cxx" -E -I "$include" -x c - |
    sed -n "s|^# [0-9]* \"\\(.*/$1\\)\".*|\\1|p" | head -n 1
}
header_version() { # HEADER MACRO
  sed -n "s/^#define $2 \"\\(.*\\)\"/\\1/p" "$1" | head -n 1
}
debian_source() { # FILE: "source package version" of the package that owns FILE, or nothing
  command -v dpkg-query >/dev/null 2>&1 || return 0
  package=$(dpkg-query -S "$(readlink -f "$1")" 2>/dev/null | sed -n '1s/:.*//p') || true
  [ -n "$package" ] || return 0
  dpkg-query -W -f='${source:Package} ${source:Version}' "$package" 2>/dev/null || true
}
mingw_header() { # the _mingw.h that the compiler reads
  printf '#include <_mingw.h>\n' | "$cxx" -E -x c - | sed -n 's/^# [0-9]* "\(.*_mingw\.h\)".*/\1/p' | head -n 1
}
mingw_version() { # the version that _mingw.h declares
  printf '#include <_mingw.h>\n%s\n' '__MINGW64_VERSION_MAJOR.__MINGW64_VERSION_MINOR.__MINGW64_VERSION_BUGFIX' |
    "$cxx" -E -P -x c - | sed '/^ *$/d' | tail -n 1 | tr -d ' '
}
gcc_version() { # Debian's MinGW-w64 GCC calls itself 12-posix: its package knows it is 12.2.0
  version=""
  if command -v dpkg-query >/dev/null 2>&1; then
    package=$(dpkg-query -S "$(readlink -f "$cxx")" 2>/dev/null | sed -n '1s/:.*//p') || true
    [ -z "$package" ] || version=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || true)
  fi
  if [ -n "$version" ]; then echo "${version%%-*}"; else "$cxx" -dumpfullversion; fi
}
line() { # LIBRARY VERSION FILE
  debian=$(debian_source "$3")
  printf '  %-22s %-12s %s\n' "$1" "$2" "${debian:-(not from a Debian package)}"
}
rule='================================================================================'
echo
echo "$rule"
echo "Versions in this package"
echo "$rule"
echo
echo "The .exe files of this package were built with these libraries:"
echo
printf '  %-22s %-12s %s\n' Library Version "Debian source package and version"
gcrypt_h=$(header gcrypt.h)
gpg_error_h=$(header gpg-error.h)
line libgcrypt "$(header_version "$gcrypt_h" GCRYPT_VERSION)" "$gcrypt_h"
line libgpg-error "$(header_version "$gpg_error_h" GPG_ERROR_VERSION)" "$gpg_error_h"
line "libstdc++, libgcc" "$(gcc_version)" "$cxx"
line "winpthreads, runtime" "$(mingw_version)" "$(mingw_header)"
if [ -n "$codecs" ]; then
  if [ -f "$codecs/share/xrit-decrypt/codecs.txt" ]; then
    # LIBRARY UPSTREAM_VERSION SOURCE_PACKAGE DEBIAN_VERSION
    while read -r library version source debian; do
      [ "$library" != zlib ] || continue # named below, from the header the compiler reads
      printf '  %-22s %-12s %s\n' "$library" "$version" "$source $debian"
    done <"$codecs/share/xrit-decrypt/codecs.txt"
  else
    # Codecs of someone's own build (XRIT_CODECS_PREFIX): their versions as their headers say.
    jpeg=$(sed -n 's/^#define LIBJPEG_TURBO_VERSION *\([0-9.]*\).*/\1/p' "$codecs/include/jconfig.h" | head -n 1)
    openjpeg=$(sed -n 's/^#define OPJ_VERSION_[A-Z]* *\([0-9]*\).*/\1/p' "$codecs/include/openjpeg-2.5/opj_config.h" |
      paste -sd .)
    png=$(sed -n 's/^#define PNG_LIBPNG_VER_STRING *"\(.*\)"/\1/p' "$codecs/include/png.h" | head -n 1)
    for pair in "libjpeg-turbo $jpeg" "OpenJPEG $openjpeg" "libpng $png"; do
      printf '  %-22s %-12s %s\n' "${pair% *}" "${pair#* }" "(not from a Debian package)"
    done
  fi
  zlib_h=$(printf '#include <zlib.h>\n' | "$cxx" -E -x c - | sed -n 's|^# [0-9]* "\(.*/zlib\.h\)".*|\1|p' | head -n 1)
  line zlib "$(header_version "$zlib_h" ZLIB_VERSION)" "$zlib_h"
fi

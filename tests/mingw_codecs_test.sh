#!/usr/bin/env bash
# mingw_codecs_test.sh SOURCE_DIR SCRATCH: script/mingw-codecs as
# script/bootstrap and the Windows build meet it, without building anything:
# its prefix lies in the user's cache under a key of the recipe, a prefix
# that is there is taken as it is (no apt-get, nothing written), and sources
# that cannot be fetched give a message naming them, with nothing left behind.
set -euo pipefail
source_dir=$(realpath "$1") scratch=$(realpath -m "$2")
rm -rf "$scratch"
mkdir -p "$scratch/stub"
fail() {
  echo "mingw-codecs test: $*" >&2
  exit 1
}
script=$source_dir/script/mingw-codecs

# The prefix: in XDG_CACHE_HOME, else in ~/.cache; another recipe, another prefix.
cache=$scratch/cache
prefix=$(XDG_CACHE_HOME=$cache "$script" --prefix)
[[ $prefix =~ ^$cache/xrit-decrypt/mingw-codecs-[0-9a-f]{12}$ ]] || fail "--prefix says $prefix"
home_prefix=$(env -u XDG_CACHE_HOME HOME="$scratch/home" "$script" --prefix)
[ "$home_prefix" = "$scratch/home/.cache/xrit-decrypt/${prefix##*/}" ] ||
  fail "without XDG_CACHE_HOME, --prefix says $home_prefix"
mkdir -p "$scratch/tree/script" "$scratch/tree/cmake"
{ cat "$script" && echo "# another recipe"; } >"$scratch/tree/script/mingw-codecs"
chmod +x "$scratch/tree/script/mingw-codecs"
other=$(XDG_CACHE_HOME=$cache "$scratch/tree/script/mingw-codecs" --prefix)
[ "$other" != "$prefix" ] || fail "a changed recipe keeps the prefix $prefix"

# apt-get that notes each call and fails as without a network.
cat >"$scratch/stub/apt-get" <<STUB
#!/bin/sh
echo "\$*" >>"$scratch/apt-get.calls"
echo "E: Failed to fetch http://deb.debian.org/debian/dists/x/InRelease  Could not resolve host" >&2
exit 100
STUB
chmod +x "$scratch/stub/apt-get"
run() { # OUT ERR: runs the script with the stub, XDG_CACHE_HOME=$cache; prints its status
  local status=0
  XDG_CACHE_HOME=$cache PATH="$scratch/stub:$PATH" "$script" >"$1" 2>"$2" </dev/null || status=$?
  echo "$status"
}

# A prefix that is there: nothing to do, nothing said, nothing fetched.
mkdir -p "$prefix/lib"
status=$(run "$scratch/found.out" "$scratch/found.err")
[ "$status" = 0 ] || fail "with its prefix there, the script ends with status $status: $(cat "$scratch/found.err")"
if [ -s "$scratch/found.out" ] || [ -s "$scratch/found.err" ]; then
  fail "with its prefix there, the script says something"
fi
[ ! -e "$scratch/apt-get.calls" ] || fail "with its prefix there, the script runs apt-get $(cat "$scratch/apt-get.calls")"
listing=$(cd "$cache/xrit-decrypt" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')
[ "$listing" = "${prefix##*/} ${prefix##*/}/lib " ] || fail "with its prefix there, the cache holds $listing"

# No network: a message that names what is missing, status 1, no prefix, no work folder.
rm -rf "$prefix"
status=$(run "$scratch/offline.out" "$scratch/offline.err")
[ "$status" = 1 ] || fail "without a network the script ends with status $status"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
grep -q "cannot fetch the source packages libjpeg-turbo openjpeg2 libpng1.6 of Debian $codename" \
  "$scratch/offline.err" || fail "without a network the script says: $(cat "$scratch/offline.err")"
grep -q "Could not resolve host" "$scratch/offline.err" || fail "apt-get's own words are not shown"
grep -q " update$" "$scratch/apt-get.calls" || fail "apt-get was called as: $(cat "$scratch/apt-get.calls")"
grep -q "Dir::Etc::SourceList=" "$scratch/apt-get.calls" || fail "apt-get does not get a source list of its own"
[ ! -e "$prefix" ] || fail "a failed run leaves $prefix"
left=$(find "$cache/xrit-decrypt" -mindepth 1 -maxdepth 1 -name 'mingw-codecs-work.*' -print)
[ -z "$left" ] || fail "a failed run leaves $left"
echo "mingw-codecs test: passed"

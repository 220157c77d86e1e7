#!/usr/bin/env bash
# parallel_test.sh BUILD_DIR TOOLS_DIR SCRATCH: the README's recipe for
# spreading an archive over several machines with GNU parallel, a batch run
# per folder, run here with this machine as the only one (--sshlogin :).
# Every result line comes back, every output is the picture.
set -euo pipefail
build=$1 tools=$2 scratch=$3
fail() {
  echo "parallel test: $*" >&2
  exit 1
}
command -v parallel >/dev/null || fail "GNU parallel is not installed (script/bootstrap installs it)"
rm -rf "$scratch"
mkdir -p "$scratch/archive" "$scratch/samples"
"$tools/make_samples" "$scratch/samples" >/dev/null
key=$(cat "$scratch/samples/station_key.txt")
"$build/Ledrane" "$scratch/samples/EncyptionKeyMessage_$key.bin" "$key" >/dev/null
cp "$scratch/samples/EncyptionKeyMessage_$key.bin.dec" "$scratch/keys.dec"
for day in 2019-07-21 2019-07-22 2019-07-23; do
  mkdir -p "$scratch/archive/$day/hrit"
  cp "$scratch/samples/IMG_SAMPLE_VIS_001.lrit" "$scratch/archive/$day/"
  cp "$scratch/samples/IMG_SAMPLE_IR_001.hrit" "$scratch/archive/$day/hrit/"
done
cd "$scratch"
export PATH="$build:$PATH"
# The README's command line, with the local machine standing in for the hosts.
find archive/ -mindepth 1 -maxdepth 1 -type d |
  parallel --sshlogin : --transferfile {} --return {}.decrypted --cleanup \
    'Tovimar -k keys.dec -r --new -o {}.decrypted {}' >results.txt 2>errors.txt ||
  fail "parallel ended with $?: $(cat errors.txt)"
[ "$(wc -l <results.txt)" -eq 6 ] || fail "not 6 result lines: $(cat results.txt)"
if grep -qv "^0	" results.txt; then fail "a file failed: $(cat results.txt)"; fi
for day in 2019-07-21 2019-07-22 2019-07-23; do
  cmp -s "archive/$day.decrypted/IMG_SAMPLE_VIS_001.lrit.dec" samples/sample.jpg ||
    fail "archive/$day.decrypted/IMG_SAMPLE_VIS_001.lrit.dec is not the picture"
  cmp -s "archive/$day.decrypted/hrit/IMG_SAMPLE_IR_001.hrit.dec" samples/sample.j2k ||
    fail "archive/$day.decrypted/hrit/IMG_SAMPLE_IR_001.hrit.dec is not the picture"
done
# Run again: nothing is new.
find archive/ -mindepth 1 -maxdepth 1 -type d -not -name '*.decrypted' |
  parallel --sshlogin : 'Tovimar -k keys.dec -r --new -o {}.decrypted {}' >again.txt 2>/dev/null ||
  fail "the second run ended with $?"
[ ! -s again.txt ] || fail "the second run decrypted again: $(cat again.txt)"
echo "parallel test: 3 folders, 6 files, as the README shows"

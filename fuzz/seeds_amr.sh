#!/usr/bin/env bash
# Writes small AMR and AMR-WB recordings into DIR as seeds for fuzz_amr (frames of random speech bits:
# ffmpeg has no AMR encoder here), and one behind 512 bytes of other data.
set -euo pipefail
dir="${1:?usage: seeds_amr.sh DIR}"
mkdir -p "$dir"
command -v perl > /dev/null || exit 0
perl -e 'srand(1); print "#!AMR\n"; for (1..20) { print "\x3c", map { chr(int(rand(256))) } 1..31; print "\x44", map { chr(int(rand(256))) } 1..5 }' > "$dir/nb.amr"
perl -e 'srand(2); print "#!AMR-WB\n"; for (1..20) { print "\x04", map { chr(int(rand(256))) } 1..17; print "\x7c" }' > "$dir/wb.amr"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/nb.amr"; } > "$dir/at512.bin"

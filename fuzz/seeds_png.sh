#!/usr/bin/env bash
# Writes a few small real PNG files into DIR, one of them behind 512 bytes of other data so that the
# carver's second offset sees a picture.
set -euo pipefail
dir="${1:?usage: seeds_png.sh DIR}"
convert=/usr/bin/convert
mkdir -p "$dir"
"$convert" -size 16x12 plasma: "$dir/plasma.png"
"$convert" -size 8x8 xc:none -set comment seed "$dir/alpha.png"
"$convert" -size 10x6 gradient:red-blue -interlace PNG "$dir/interlaced.png"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/plasma.png"; } > "$dir/at512.bin"

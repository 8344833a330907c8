#!/usr/bin/env bash
# Writes a few small real BMP files into DIR (one run-length encoded), one of them behind 512 bytes of other data so that the
# carver's second offset sees a picture.
set -euo pipefail
dir="${1:?usage: seeds_bmp.sh DIR}"
convert=/usr/bin/convert
mkdir -p "$dir"
"$convert" -size 7x5 plasma: "BMP3:$dir/v3.bmp"
"$convert" -size 7x5 plasma: "$dir/v5.bmp"
"$convert" -size 9x3 plasma: "BMP2:$dir/core.bmp"
"$convert" -size 12x5 xc:white -monochrome "BMP3:$dir/mono.bmp"
"$convert" -size 40x30 gradient:red-blue +dither -colors 16 -compress RLE "BMP3:$dir/rle8.bmp"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/v3.bmp"; } > "$dir/at512.bin"

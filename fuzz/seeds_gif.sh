#!/usr/bin/env bash
# Writes a few small real GIF files into DIR, one of them behind 512 bytes of other data so that the
# carver's second offset sees a picture.
set -euo pipefail
dir="${1:?usage: seeds_gif.sh DIR}"
convert=/usr/bin/convert
mkdir -p "$dir"
"$convert" -size 16x12 plasma: "$dir/still.gif"
"$convert" -delay 10 -size 8x6 xc:red xc:green xc:blue "$dir/anim.gif"
"$convert" -size 6x4 xc:white -set comment seed "$dir/comment.gif"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/anim.gif"; } > "$dir/at512.bin"

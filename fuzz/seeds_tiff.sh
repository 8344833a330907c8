#!/usr/bin/env bash
# Writes a few small real TIFF files into DIR: both byte orders, uncompressed, LZW and Group 4, tiles,
# a two-page file (a chain of directories), one with a camera make and model, and one behind 512 bytes
# of other data.
set -euo pipefail
dir="$1"
mkdir -p "$dir"
convert=/usr/bin/convert
"$convert" -size 32x24 plasma: -depth 8 -compress none "$dir/le.tif"
"$convert" -size 32x24 plasma: -depth 8 -define tiff:endian=msb "$dir/be.tif"
"$convert" -size 40x30 gradient:red-blue -depth 8 -compress lzw "$dir/lzw.tif"
"$convert" -size 300x40 xc:white -fill black -draw 'rectangle 10,10 200,20' -compress Group4 "$dir/fax.tif"
"$convert" -size 40x40 gradient: -depth 8 -define tiff:tile-geometry=16x16 "$dir/tiles.tif"
"$convert" -size 16x16 xc:gray -depth 8 -size 24x8 xc:white -depth 8 -compress none "$dir/pages.tif"
cp "$dir/le.tif" "$dir/camera.tif"
if command -v exiftool > /dev/null; then
    exiftool -q -overwrite_original -Make="NIKON CORPORATION" -Model="NIKON D750" -ExposureTime=1/125 "$dir/camera.tif"
fi
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/be.tif"; } > "$dir/at512.bin"

#!/usr/bin/env bash
# Writes CRW-shaped inputs into DIR (no tool writes CRW files): the 26-byte CIFF header, a root heap of a
# small JPEG and some sensor bytes, and the record table with its offset in the heap's last four bytes;
# one complete, one cut short, one behind 512 bytes of other data.
set -euo pipefail
dir="${1:?usage: seeds_crw.sh DIR}"
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
if [ -x /usr/bin/convert ]; then
    /usr/bin/convert -size 16x12 plasma: "$work/preview.jpg"
else
    printf '\xff\xd8\xff\xd9' > "$work/preview.jpg"
fi
jpeg=$(stat -c %s "$work/preview.jpg")
raw=600
{
    printf 'II'; le32 26; printf 'HEAPCCDR'; le32 65538; head -c 8 /dev/zero
    cat "$work/preview.jpg"
    head -c "$raw" /dev/zero | tr '\0' '\207'
    le16 2
    le16 $((0x2007)); le32 "$jpeg"; le32 0
    le16 $((0x2005)); le32 "$raw"; le32 "$jpeg"
    le32 $((jpeg + raw))
} > "$dir/complete.crw"
head -c $((26 + jpeg + 100)) "$dir/complete.crw" > "$dir/cut.crw"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/complete.crw"; } > "$dir/at512.bin"

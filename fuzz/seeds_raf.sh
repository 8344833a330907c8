#!/usr/bin/env bash
# Writes RAF-shaped inputs into DIR (no tool on this machine writes RAF files): a 160-byte big-endian
# header naming an embedded JPEG, a CFA header and a CFA block, followed by filler; one complete, one
# cut short, one behind 512 bytes of other data.
set -euo pipefail
dir="$1"
mkdir -p "$dir"
be32() { printf "\\x$(printf %02x $(($1 >> 24 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 & 255)))"; }
header() {
    printf 'FUJIFILMCCD-RAW 0201FF393501'
    printf 'X-T3'
    head -c 28 /dev/zero
    printf '0100'
    head -c 20 /dev/zero
    be32 160; be32 3000
    be32 3160; be32 200
    be32 3360; be32 4000
    head -c 52 /dev/zero
}
{ header; head -c 7200 /dev/zero | tr '\0' '\125'; } > "$dir/complete.raf"
head -c 5000 "$dir/complete.raf" > "$dir/cut.raf"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/complete.raf"; } > "$dir/at512.bin"

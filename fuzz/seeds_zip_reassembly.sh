#!/usr/bin/env bash
# Writes small ZIP archives cut in two at a boundary of 512 bytes with other bytes between the pieces
# into DIR as fuzzing seeds for the reassembly: a seam inside a stored member, inside a deflated one,
# inside the central directory. The last byte of each seed is the target's options byte.
# Usage: fuzz/seeds_zip_reassembly.sh DIR      (needs Info-ZIP's zip; writes nothing without it)
set -euo pipefail
out="$(cd "$1" && pwd)"
command -v zip > /dev/null || { echo "seeds_zip_reassembly.sh: zip not found, no seeds" >&2; exit 0; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c 1500 /dev/urandom > random.bin
seq 1 600 > numbers.txt
for i in 1 2 3 4 5 6 7 8; do seq 1 $((i * 3)) > "p$i.txt"; done
zip -q -X -n .bin stored.zip random.bin numbers.txt
zip -q -X deflated.zip numbers.txt random.bin
zip -q -X many.zip p1.txt p2.txt p3.txt p4.txt p5.txt p6.txt p7.txt p8.txt
# cut ARCHIVE SEAM OPTIONS: the archive's first SEAM bytes, 1024 bytes of 'x', the rest, the options byte.
cut() {
    { head -c "$2" "$1"; head -c 1024 /dev/zero | tr '\0' 'x'; tail -c +$(($2 + 1)) "$1"; printf "\\x$3"; } \
        > "$out/${1%.zip}-$2.bin"
}
cut stored.zip 512 01
cut deflated.zip 512 01
cut deflated.zip 1024 00
size=$(stat -c %s many.zip)
cut many.zip $(((size - 200) / 512 * 512)) 03

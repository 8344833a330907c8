#!/usr/bin/env bash
# Recovers a FAT card through a positional read that fails with EIO (a preloaded shim) in 4 KiB
# inside one photo and in a 64 MiB stretch of free space. The photo's listing line and report row
# say how much of it is zeros, the scan's warning counts every bad byte once although carvers and
# the writer read them again, the long stretch costs a few hundred failing reads at most, and the
# other photos come back byte for byte.
#
#   damaged_media_test.sh TESSORA_EXECUTABLE PREAD_EIO_SHIM
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 TESSORA_EXECUTABLE PREAD_EIO_SHIM" >&2; exit 2; }
SHIM=$(realpath "$2")
source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" mkfs.fat mcopy dd cmp
export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
# A sanitizer build must accept a library preloaded ahead of its runtime.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

MiB=$((1024 * 1024))
mkdir photos
for i in 1 2 3; do
    "$CONVERT" -seed $((40 + i)) -size 400x300 plasma:fractal -quality 95 -strip "photos/p$i.jpg"
done
mkfs.fat -C card.img $((96 * 1024)) >/dev/null
for i in 1 2 3; do mcopy -i card.img "photos/p$i.jpg" "::P$i.JPG"; done

# Where P2.JPG lies, from a run over the intact card.
LANGUAGE=en run_tessora --cli --image card.img
expect_eq "intact card: status" 0 "$STATUS"
p2_offset=$(awk -F'\t' '$1 == "P2.JPG" { sub("@", "", $3); print $3 }' <<<"$OUTPUT")
[[ $p2_offset =~ ^[0-9]+$ ]] || { fail "intact card: P2.JPG not listed: $OUTPUT"; finish; }
p2_size=$(stat -c %s photos/p2.jpg)

# 4 KiB inside P2.JPG, on a 4 KiB boundary of the card; and 64 MiB of free space, not on one.
bad_start=$(((p2_offset + 8192) / 4096 * 4096 + 4096))
bad_end=$((bad_start + 4096))
((bad_end < p2_offset + p2_size)) || { fail "P2.JPG is too small ($p2_size bytes)"; finish; }
region_start=$((24 * MiB + 123))
region_end=$((region_start + 64 * MiB))

TESSORA_EIO_FILE=$WORK/card.img TESSORA_EIO_RANGES="$bad_start-$bad_end,$region_start-$region_end" \
    TESSORA_EIO_CALLS=$WORK/failing-reads LD_PRELOAD=$SHIM LANGUAGE=en \
    run_tessora --cli --image card.img --out out
expect_eq "damaged card: status" 0 "$STATUS"

# Each bad byte once, to the sector: the photo's 4 KiB, and the stretch from its first sector at 24 MiB
# to the sector after its end (4096 + 64 MiB + 512 bytes).
grep -qxF "[log] Warning: 67.1 MB unreadable (filled with zeros)." <<<"$OUTPUT" ||
    fail "no warning of 67.1 MB unreadable in: $OUTPUT"

failing_reads=$(cat failing-reads)
((failing_reads <= 300)) || fail "$failing_reads failing reads for a 64 MiB bad stretch"
echo "failing reads: $failing_reads"

remark="4 KB unreadable, filled with zeros"
listed=$(awk -F'\t' '$1 == "P2.JPG" { print $6 }' <<<"$OUTPUT")
[[ $listed == *" · $remark" ]] || fail "listing detail of P2.JPG: [$listed]"
reported=$(awk -F';' '$2 == "P2.JPG" { print $9 }' out/recovery-report.csv)
expect_eq "report detail of P2.JPG" "$listed" "$reported"
for name in P1.JPG P3.JPG; do
    grep -P "^$name\t" <<<"$OUTPUT" | grep -q unreadable && fail "$name is listed as unreadable"
done

cmp -s photos/p1.jpg out/P1.JPG || fail "P1.JPG differs"
cmp -s photos/p3.jpg out/P3.JPG || fail "P3.JPG differs"
cp photos/p2.jpg expected-p2.jpg
dd if=/dev/zero of=expected-p2.jpg bs=4096 count=1 seek=$(((bad_start - p2_offset))) oflag=seek_bytes conv=notrunc status=none
cmp -s expected-p2.jpg out/P2.JPG || fail "P2.JPG is not the photo with its unreadable 4 KiB as zeros"

finish

#!/usr/bin/env bash
# Single bad sectors, through a positional read that fails with EIO (a preloaded shim). On a FAT32 card
# made by mkfs.fat and mtools: a video by ffmpeg with one bad sector off the 4 KiB grid comes back whole
# but for that sector ("512 bytes unreadable"); a photo with three bad 4 KiB stretches off the grid loses
# exactly those 12 KiB; a photo whose last sector, the one holding its end marker, cannot be read keeps
# its name and size and does not swallow the photo behind it; the scan's warning counts every bad sector
# once. On a raw image without directories: the photo whose end was unreadable ends where the next one
# begins ("truncated"), and a photo cut by the image's end is kept with what can be decoded of it.
#
#   damaged_sectors_test.sh TESSORA_EXECUTABLE PREAD_EIO_SHIM
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 TESSORA_EXECUTABLE PREAD_EIO_SHIM" >&2; exit 2; }
SHIM=$(realpath "$2")
source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" /usr/bin/identify ffmpeg mkfs.fat mcopy dd cmp truncate
export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
# A sanitizer build must accept a library preloaded ahead of its runtime.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

mkdir files
photo() { "$CONVERT" -seed "$2" -size "$3" plasma:fractal -quality 95 -strip "files/$1"; }
photo P1.JPG 1 400x300
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi -i sine=duration=3 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest files/V.MP4
photo P2.JPG 2 800x600
photo P3.JPG 3 400x300
photo P4.JPG 4 500x375
photo P5.JPG 5 400x300
names=(P1.JPG V.MP4 P2.JPG P3.JPG P4.JPG P5.JPG)

mkfs.fat -F 32 -C card.img $((96 * 1024)) >/dev/null
for name in "${names[@]}"; do mcopy -i card.img "files/$name" "::$name"; done

LANGUAGE=en run_tessora --cli --image card.img
expect_eq "intact card: status" 0 "$STATUS"
listing=$OUTPUT
offset_of() { awk -F'\t' -v n="$1" '$1 == n { sub("@", "", $3); print $3 }' <<<"$listing"; }
size_of() { stat -c %s "files/$1"; }
for name in "${names[@]}"; do
    [[ $(offset_of "$name") =~ ^[0-9]+$ ]] || { fail "intact card: $name is not listed: $listing"; finish; }
done

# expected NAME FROM TO...: the file NAME as a read that loses the card's bytes [FROM, TO) gives it.
expected() {
    local name=$1 at from to
    at=$(offset_of "$name")
    cp "files/$name" "expected-$name"
    shift
    while (($# >= 2)); do
        from=$1 to=$2
        shift 2
        ((to > at + $(size_of "$name"))) && to=$((at + $(size_of "$name")))
        dd if=/dev/zero of="expected-$name" bs=1 seek=$((from - at)) count=$((to - from)) conv=notrunc status=none
    done
}

# One sector of the video, off the 4 KiB grid of the card.
v=$(offset_of V.MP4)
video_bad=$(((v + 20000) / 512 * 512))
((video_bad % 4096 == 0)) && video_bad=$((video_bad + 512))
# Three stretches of 4 KiB in P2, each 1 KiB past a 4 KiB boundary, so each touches two 4 KiB pieces.
p2=$(offset_of P2.JPG)
first=$(((p2 + 8192) / 4096 * 4096 + 1024))
stretches=($first $((first + 4096)) $((first + 16384)) $((first + 20480)) $((first + 32768)) $((first + 36864)))
((first + 36864 < p2 + $(size_of P2.JPG))) || { fail "P2.JPG is too small"; finish; }
# The sector holding P4's end marker.
p4_last=$((($(offset_of P4.JPG) + $(size_of P4.JPG) - 1) / 512 * 512))
bad="$video_bad-$((video_bad + 512)),${stretches[0]}-${stretches[1]},${stretches[2]}-${stretches[3]}"
bad="$bad,${stretches[4]}-${stretches[5]},$p4_last-$((p4_last + 512))"

TESSORA_EIO_FILE=$WORK/card.img TESSORA_EIO_RANGES=$bad TESSORA_EIO_CALLS=$WORK/failing-reads LD_PRELOAD=$SHIM \
    LANGUAGE=en run_tessora --cli --image card.img --out out
expect_eq "damaged card: status" 0 "$STATUS"
# 512 + 12,288 + 512 bytes, each once.
grep -qxF "[log] Warning: 13 KB unreadable (filled with zeros)." <<<"$OUTPUT" ||
    fail "no warning of 13 KB unreadable in: $OUTPUT"
failing_reads=$(cat failing-reads)
echo "failing reads: $failing_reads"
# Per bad stretch a few: the whole request, its pieces, the sectors read alone; none asked for again.
((failing_reads <= 60)) || fail "$failing_reads failing reads for five bad stretches"

detail_of() { awk -F'\t' -v n="$1" '$1 == n { print $6 }' <<<"$OUTPUT"; }
check_remark() { # NAME REMARK
    local listed reported
    listed=$(detail_of "$1")
    [[ $listed == *"$2" ]] || fail "listing detail of $1: [$listed], expected it to end in [$2]"
    reported=$(awk -F';' -v n="$1" '$2 == n { print $9 }' out/recovery-report.csv)
    expect_eq "report detail of $1" "$listed" "$reported"
}
check_remark V.MP4 "512 bytes unreadable, filled with zeros"
check_remark P2.JPG " · 12 KB unreadable, filled with zeros"
# The bytes of P4 in its last sector; the rest of the sector is its cluster's slack.
check_remark P4.JPG " · $(($(offset_of P4.JPG) + $(size_of P4.JPG) - p4_last)) bytes unreadable, filled with zeros"
for name in P1.JPG P3.JPG P5.JPG; do
    [[ $(detail_of "$name") == *unreadable* ]] && fail "$name is listed as unreadable"
    cmp -s "files/$name" "out/$name" || fail "$name differs"
done
expected V.MP4 "$video_bad" $((video_bad + 512))
cmp -s expected-V.MP4 out/V.MP4 || fail "V.MP4 is not the video with its one unreadable sector as zeros"
expected P2.JPG "${stretches[@]}"
cmp -s expected-P2.JPG out/P2.JPG || fail "P2.JPG is not the photo with its three unreadable stretches as zeros"
expected P4.JPG "$p4_last" $((p4_last + 512))
cmp -s expected-P4.JPG out/P4.JPG || fail "P4.JPG is not the photo, its size, its last sector as zeros"

# ---- A raw image: two photos on consecutive sectors, then a photo cut by the image's end.
photo A.JPG 11 640x480
photo B.JPG 12 480x360
photo C.JPG 13 640x480
b_at=$((($(size_of A.JPG) + 511) / 512 * 512))
c_at=$(((b_at + $(size_of B.JPG) + 511) / 512 * 512))
c_kept=$(($(size_of C.JPG) / 2))
dd if=files/A.JPG of=raw.img status=none
dd if=files/B.JPG of=raw.img bs=512 seek=$((b_at / 512)) status=none
dd if=files/C.JPG of=raw.img bs=512 seek=$((c_at / 512)) status=none
truncate -s $((c_at + c_kept)) raw.img
a_last=$((($(size_of A.JPG) - 1) / 512 * 512))

TESSORA_EIO_FILE=$WORK/raw.img TESSORA_EIO_RANGES="$a_last-$((a_last + 512))" LD_PRELOAD=$SHIM LANGUAGE=en \
    run_tessora --cli --image raw.img --out raw-out
expect_eq "raw image: status" 0 "$STATUS"
line_at() { awk -F'\t' -v at="@$1" '$3 == at' <<<"$OUTPUT"; }
expect_eq "raw image: the first photo" \
    "recovered_00001.jpg	$b_at	@0	generated	-	640×480 · truncated · 512 bytes unreadable, filled with zeros" \
    "$(line_at 0)"
expect_eq "raw image: the second photo" "recovered_00002.jpg	$(size_of B.JPG)	@$b_at	generated	-	480×360" \
    "$(line_at "$b_at")"
expect_eq "raw image: the cut photo" "recovered_00003.jpg	$c_kept	@$c_at	generated	-	640×480 · truncated" \
    "$(line_at "$c_at")"
cmp -s files/B.JPG raw-out/recovered_00002.jpg || fail "B.JPG differs"
head -c "$a_last" files/A.JPG >expected-A.JPG
head -c "$a_last" raw-out/recovered_00001.jpg | cmp -s expected-A.JPG - || fail "A.JPG's readable part differs"
head -c "$c_kept" files/C.JPG | cmp -s - raw-out/recovered_00003.jpg || fail "C.JPG is not its first $c_kept bytes"
# What the cut photo holds decodes as the whole photo does: its top rows are the same pixels.
expect_eq "cut photo: dimensions" 640x480 "$(/usr/bin/identify -format '%wx%h' raw-out/recovered_00003.jpg 2>/dev/null)"
"$CONVERT" files/C.JPG -crop 640x64+0+0 +repage top-whole.ppm
"$CONVERT" raw-out/recovered_00003.jpg -crop 640x64+0+0 +repage top-cut.ppm 2>/dev/null
cmp -s top-whole.ppm top-cut.ppm || fail "the cut photo's first rows do not decode as the whole photo's"

finish

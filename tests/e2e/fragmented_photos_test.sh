#!/usr/bin/env bash
# Photos in two pieces on a raw image without any file system: ten JPEGs written by ImageMagick and
# FFmpeg (baseline, progressive, with restart markers), each cut at a cluster boundary inside its scan
# data with random bytes or another photo between its pieces. Every one comes back byte for byte; a photo
# whose rest is gone is not completed with foreign bytes.
#
#   fragmented_photos_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" ffmpeg openssl dd cmp head tail stat grep
export LANGUAGE=en TZ=UTC LC_ALL=C MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
CLUSTER=4096

mkdir files
for i in 0 1 2 3 4 5 6 7 8; do
    options=(-seed "$((20 + i))" -size "$((220 + 31 * i))x$((160 + 17 * i))" plasma: +noise Random)
    ((i % 3 == 1)) && options+=(-interlace JPEG)
    "$CONVERT" "${options[@]}" "files/photo$i.jpg"
done
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x480 -frames:v 1 -slices 6 -pix_fmt yuvj420p -q:v 2 \
    files/photo9.jpg
"$CONVERT" -seed 90 -size 200x150 plasma: +noise Random files/between.jpg
"$CONVERT" -seed 91 -size 300x220 plasma: +noise Random files/cut.jpg

make_noise fragmented-photos
# Where the photo's first scan data begins, rounded up to the next cluster and `extra` clusters on.
split_of() {
    local sos
    sos=$(grep -obUaP '\xff\xda' "$1" | head -n 1 | cut -d: -f1)
    echo $(((sos / CLUSTER + 1 + $2) * CLUSTER))
}

: >card.img
noise $((4 * CLUSTER))
for i in 0 1 2 3 4 5 6 7 8 9; do
    photo=files/photo$i.jpg
    split=$(split_of "$photo" $((i % 2)))
    (($(size_of "$photo") > split + 2048)) || { fail "photo$i.jpg is too small to split"; continue; }
    head -c "$split" "$photo" >>card.img
    if ((i % 2 == 0)); then
        noise $(((i + 1) * CLUSTER))
    else
        cat files/between.jpg >>card.img
        align
        noise "$CLUSTER"
    fi
    tail -c +$((split + 1)) "$photo" >>card.img
    align
done
head -c "$(split_of files/cut.jpg 1)" files/cut.jpg >>card.img
noise $((6 * CLUSTER))

run_tessora --cli --image card.img --out out --quiet
expect_eq "exit status" 0 "$STATUS"

for i in 0 1 2 3 4 5 6 7 8 9; do
    found=""
    for recovered in out/*.jpg; do
        cmp -s "$recovered" "files/photo$i.jpg" && found=$recovered
    done
    [[ -n $found ]] || fail "photo$i.jpg did not come back whole"
done
# Only the ten are reassembled: the cut photo's first piece is not completed with foreign bytes.
expect_eq "photos reassembled" 10 "$(grep -c 'reassembled from 2 pieces by content' out/recovery-report.csv)"

finish

#!/usr/bin/env bash
# MPEG transport and program streams written by FFmpeg with sound (a camcorder-style 192-byte-packet
# H.264 + AC-3 .mts, a 188-byte-packet MPEG-2 + MP2 .ts, an MPEG-2 + MP2 .mpg and a DVD-Video MPEG-2 +
# AC-3 .vob with its navigation packs), first on a raw image between JPEG photos, then copied by mtools
# with photos onto a FAT32 card of 4 KiB clusters that is formatted again afterwards, so that no
# directory names them. Every stream comes back byte for byte with its extension and detail, the photos
# around them too, and no file is started inside a stream, although sectors inside them open with
# packets and packs of their own kind.
#
#   mpeg_streams_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
export PATH=$PATH:/sbin:/usr/sbin
require_tools "$CONVERT" ffmpeg mkfs.fat mcopy openssl dd cmp stat grep awk
export LANGUAGE=en LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

mkdir files
for i in 1 2 3 4 5; do
    "$CONVERT" -seed "$i" -size "$((200 + 40 * i))x$((150 + 30 * i))" plasma:fractal -quality 88 "files/photo$i.jpg"
done
record=(ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi
        -i sine=frequency=440:sample_rate=48000 -t 3)
# Tables every 20 ms, so that packets of the PAT lie at sector starts inside the streams.
"${record[@]}" -c:v libx264 -preset veryfast -c:a ac3 -f mpegts -mpegts_m2ts_mode 1 -pat_period 0.02 files/cam.mts
"${record[@]}" -c:v mpeg2video -c:a mp2 -f mpegts -pat_period 0.02 files/clip.ts
"${record[@]}" -c:v mpeg2video -c:a mp2 -f mpeg files/movie.mpg
"${record[@]}" -c:v mpeg2video -c:a ac3 -f dvd files/dvd.vob
STREAMS=(cam.mts clip.ts movie.mpg dvd.vob)
# name, the extension it comes back with, its detail.
declare -A EXT=([cam.mts]=mts [clip.ts]=ts [movie.mpg]=mpg [dvd.vob]=vob)
declare -A DETAIL=([cam.mts]="640×480 · H.264 · 3 s" [clip.ts]="640×480 · MPEG-2 · 3 s" [movie.mpg]="640×480 · MPEG-2 · 3 s"
                   [dvd.vob]="640×480 · MPEG-2 · 3 s")

# inner_starts FILE: sectors after the first that open with a PAT or SDT packet (behind the time code of
# a 192-byte packet) or with a pack header.
inner_starts() {
    local shift=0
    [[ $1 == *.mts ]] && shift=4
    { grep -obUaP '\x47\x40[\x00\x11]\x10' "$1" || true; } | cut -d: -f1 |
        awk -v s="$shift" '$1 >= s && ($1 - s) % 512 == 0 && $1 > s { n++ } END { print n + 0 }'
    { grep -obUaP '\x00\x00\x01\xba' "$1" || true; } | cut -d: -f1 | awk '$1 % 512 == 0 && $1 > 0 { n++ } END { print n + 0 }'
}
for name in cam.mts movie.mpg dvd.vob; do
    starts=$(inner_starts "files/$name" | awk '{ n += $1 } END { print n }')
    ((starts > 0)) || fail "files/$name has no sector inside that opens like a stream: the check below proves nothing"
done

# ---- A raw image: photo, stream, photo, stream ..., each from a sector boundary, random bytes between.
head -c $((256 * 1024)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:mpeg-streams >noise.bin
: >raw.img
append() {
    local size pad
    cat "$1" >>raw.img
    size=$(stat -c %s raw.img)
    pad=$(((512 - size % 512) % 512 + 1024))
    head -c "$pad" noise.bin >>raw.img
}
append files/photo1.jpg
for i in 0 1 2 3; do
    append "files/${STREAMS[$i]}"
    append "files/photo$((i + 2)).jpg"
done

# check_card IMAGE: every photo and stream of files/ comes back byte for byte, the streams with their
# extension and detail, and nothing else is found.
check_card() {
    local image=$1 out=out-${1%.img} name found f detail
    run_tessora --cli --image "$image" --out "$out"
    expect_eq "$image: exit status" 0 "$STATUS"
    for name in $(cd files && ls); do
        found=""
        for f in "$out"/*; do cmp -s "$f" "files/$name" && found=$f; done
        if [[ -z $found ]]; then
            fail "$image: $name was not recovered byte for byte"
            continue
        fi
        [[ $name == *.jpg ]] && continue
        expect_eq "$image: extension of $name" "${EXT[$name]}" "${found##*.}"
        detail=$(awk -F'\t' -v n="$(basename "$found")" '$1 == n { print $6 }' <<<"$OUTPUT")
        expect_eq "$image: detail of $name" "${DETAIL[$name]}" "$detail"
    done
    # Five photos and four streams: no file started inside another.
    expect_eq "$image: files recovered" 9 "$(find "$out" -type f \( -name '*.jpg' -o -name '*.ts' -o -name '*.mts' -o -name '*.mpg' -o -name '*.vob' \) | wc -l)"
    expect_eq "$image: recovered file count in the report" 9 "$(grep -c $'^recovered_[0-9]*\\.[a-z0-9]*\t' <<<"$OUTPUT")"
}
check_card raw.img
# The streams are videos for the filter: the four and nothing else; by extension, the transport streams.
run_tessora --cli --image raw.img --out only-videos --types video
expect_eq "videos: exit status" 0 "$STATUS"
expect_eq "videos recovered" "mpg mts ts vob" "$(cd only-videos && ls -- *.* | grep -v -e '\.csv$' -e '\.txt$' -e '\.xml$' | sed 's/.*\.//' | sort | tr '\n' ' ' | sed 's/ $//')"
run_tessora --cli --image raw.img --out only-ts --types ts,mts
expect_eq "transport streams recovered" "mts ts" "$(cd only-ts && ls -- *.ts *.mts *.mpg *.vob *.jpg 2>/dev/null | sed 's/.*\.//' | sort | tr '\n' ' ' | sed 's/ $//')"

# ---- FAT32 with 4 KiB clusters (65,525 clusters at least: a sparse image of 270 MB), formatted again.
mkfs.fat -F 32 -s 8 -C fat.img 270000 >/dev/null
for name in photo1.jpg cam.mts photo2.jpg clip.ts photo3.jpg movie.mpg photo4.jpg dvd.vob photo5.jpg; do
    mcopy -i fat.img "files/$name" "::$name"
done
mkfs.fat -F 32 -s 8 fat.img >/dev/null
check_card fat.img

finish

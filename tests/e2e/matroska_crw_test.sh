#!/usr/bin/env bash
# Matroska and WebM recordings written by FFmpeg (H.264 + AAC, VP9 + Opus, VP8 + Opus and H.264 written to
# a pipe, so that their Segment's size stays unknown, and WebM holding sound alone) and Canon CRW photos
# (written by the suite's helper around ImageMagick previews), between JPEG photos: on a raw image with
# stale random bytes between the files, and on a FAT32 card of 4 KiB clusters, read with its directory and
# reformatted after the files were copied, so that no directory is left. Each comes back byte for byte
# with its kind (its own name while the directory is there) and detail, the photos around them too, and
# nothing else starts inside them. A live recording cut inside a Cluster by a photo written over its rest
# comes back up to that photo.
#
#   matroska_crw_test.sh TESSORA_EXECUTABLE MAKE_CRW
set -euo pipefail

MAKE_CRW=$(realpath "${2:?usage: $0 TESSORA_EXECUTABLE MAKE_CRW}")
source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
export PATH=$PATH:/sbin:/usr/sbin
require_tools "$CONVERT" ffmpeg openssl mkfs.fat mcopy dd cmp stat awk
export LANGUAGE=en LC_ALL=C TZ=UTC MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
CLUSTER=4096

mkdir files
for seed in 1 2 3 4 5 6 7 8 9; do
    "$CONVERT" -seed "$seed" -size "$((200 + 20 * seed))x$((150 + 10 * seed))" plasma:fractal -quality 88 \
        "files/photo$seed.jpg"
done
"$CONVERT" -seed 21 -size 320x213 plasma:fractal -quality 85 preview1.jpg
"$CONVERT" -seed 22 -size 480x320 plasma:fractal -quality 80 preview2.jpg
"$MAKE_CRW" preview1.jpg files/first.crw 600000 1
"$MAKE_CRW" preview2.jpg files/second.crw 900000 2

inputs=(-f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3)
ffmpeg -nostdin -v error "${inputs[@]}" -c:v libx264 -preset ultrafast -g 25 -c:a aac files/h264.mkv
ffmpeg -nostdin -v error "${inputs[@]}" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k -c:a libopus \
    files/vp9.webm
ffmpeg -nostdin -v error "${inputs[@]}" -c:v libvpx -deadline good -cpu-used 16 -b:v 300k -c:a libopus \
    -f webm pipe:1 >files/piped.webm
ffmpeg -nostdin -v error "${inputs[@]}" -c:v libx264 -preset ultrafast -g 25 -c:a aac -f matroska -live 1 \
    pipe:1 >files/live.mkv
ffmpeg -nostdin -v error "${inputs[@]}" -vn -c:a libopus files/voice.webm
# A live recording cut inside one of its Clusters, at a cluster boundary of the card, where a photo is then
# written over the rest: the recording comes back up to the photo, the photo whole.
starts=$(grep -obUaP '\x1f\x43\xb6\x75' files/live.mkv | cut -d: -f1 | tr '\n' ' ')
cut=$(awk -v size="$(stat -c %s files/live.mkv)" -v c=$CLUSTER '{
        for (i = 1; i <= NF; ++i) { end = i < NF ? $(i + 1) : size; if (end - $i > 2 * c) at = $i }
        if (at) print (int(at / c) + 1) * c }' <<<"$starts")
[[ -n $cut ]] || { echo "FAIL: live.mkv has no Cluster of more than two card clusters" >&2; exit 1; }
head -c "$cut" files/live.mkv >files/cut.mkv

# What each file must come back as: extension and detail.
declare -A EXT=([h264.mkv]=mkv [vp9.webm]=webm [piped.webm]=webm [live.mkv]=mkv [voice.webm]=weba
    [first.crw]=crw [second.crw]=crw [cut.mkv]=mkv)
declare -A DETAIL=(
    [h264.mkv]="640×480 · H.264 · 3 s"
    [vp9.webm]="640×480 · VP9 · 3 s"
    [piped.webm]="640×480 · VP8 · 3 s"
    [live.mkv]="640×480 · H.264 · 3 s"
    [voice.webm]="Opus · 3 s"
    [first.crw]="3072×2048 · Canon EOS 10D"
    [second.crw]="3072×2048 · Canon EOS 10D"
    [cut.mkv]="640×480 · H.264 · [0-9] s · estimated size (file not finalized)"
)
ORDER=(photo1.jpg h264.mkv photo2.jpg vp9.webm photo3.jpg piped.webm photo4.jpg first.crw photo5.jpg live.mkv
    photo6.jpg voice.webm photo7.jpg second.crw photo8.jpg cut.mkv photo9.jpg)

# ---- A raw image: the files one after the other at cluster boundaries, stale random bytes between them.
head -c $((1024 * 1024)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:matroska-crw >noise.bin
: >raw.img
for name in "${ORDER[@]}"; do
    cat "files/$name" >>raw.img
    size=$(stat -c %s raw.img)
    pad=$(((CLUSTER - size % CLUSTER) % CLUSTER))
    # The photo after the cut recording is written over the recording's rest.
    [[ $name == cut.mkv ]] || pad=$((pad + CLUSTER))
    dd if=noise.bin iflag=count_bytes count="$pad" status=none >>raw.img
done

# ---- A FAT32 card (65,525 clusters at least: a sparse image of 270 MB), the files copied in the same
# order: read as it is, with its directory, and formatted again, when only the files' own bytes are left.
mkfs.fat -F 32 -s 8 -C fat.img 270000 >/dev/null
for name in "${ORDER[@]}"; do mcopy -i fat.img "files/$name" "::$name"; done
cp fat.img live.img
mkfs.fat -F 32 -s 8 fat.img >/dev/null

# check_image IMAGE: every file of files/ comes back byte for byte, with its kind and detail (under its own
# name while the card's directory is there), and nothing more.
check_image() {
    local image=$1 out=out-${1%.img} name found recovered detail
    local -a all
    local -a previews=()
    [[ $image == raw.img ]] && previews=(--previews previews)
    run_tessora --cli --image "$image" --out "$out" "${previews[@]}"
    expect_eq "$image: exit status" 0 "$STATUS"
    mapfile -t all < <(find "$out" -type f ! -name 'recovery-*' ! -name 'report.xml')
    for name in "${ORDER[@]}"; do
        found=""
        for recovered in "${all[@]}"; do
            cmp -s "$recovered" "files/$name" && found=$(basename "$recovered")
        done
        if [[ -z $found ]]; then
            fail "$image: $name did not come back byte for byte"
            continue
        fi
        # A directory entry's size cannot be checked against an estimated one: the cut recording keeps no name.
        if [[ $found == recovered_* ]]; then
            [[ $name == *.jpg ]] || expect_eq "$image: extension of $name" "${EXT[$name]}" "${found##*.}"
        else
            expect_eq "$image: name of $name" "$name" "$found"
        fi
        [[ $name == *.jpg ]] && continue
        detail=$(awk -F'\t' -v n="$found" '$1 == n { print $6 }' <<<"$OUTPUT")
        # shellcheck disable=SC2053 # the expected detail is a pattern
        [[ $detail == ${DETAIL[$name]} ]] || fail "$image: detail of $name: expected [${DETAIL[$name]}], got [$detail]"
    done
    # Nothing else was found: no file started inside a recording's or a photo's data.
    expect_eq "$image: files found" "${#ORDER[@]}" "${#all[@]}"
    # The videos give a frame and the CRW its preview; checked once, on the raw image.
    [[ $image == raw.img ]] || return 0
    for ext in mkv webm crw; do
        [[ -n $(find previews -name "*.$ext.png" -size +1k) ]] || fail "$image: no $ext preview"
    done
}

check_image raw.img
check_image fat.img
check_image live.img

finish

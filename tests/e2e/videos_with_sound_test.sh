#!/usr/bin/env bash
# Recordings with sound at real sizes, written by mtools onto a FAT32 card of 4 KiB clusters into the holes
# of deleted photos so that each lies in several pieces: an H.264 + AAC MP4 with its index first, a
# fragmented MP4 (movie fragments, as action cameras and screen recorders write them) and an HEVC + AAC
# MP4 with its index last. The card is read live, with the recordings deleted, and quick-formatted (no FAT
# and no directory left: only the recordings' own frames, sound and fragment headers give their pieces).
# Then the same on an exFAT card written through the FUSE driver on a loop device (when root may).
# Every recording must come back byte for byte and decode without an error; the photos must be found.
#
#   videos_with_sound_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
export PATH=$PATH:/sbin:/usr/sbin
require_tools "$CONVERT" ffmpeg mkfs.fat mcopy mdel mshowfat truncate dd
export LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

mkdir files holes
for seed in 1 3 5 7 9 11 13 15; do "$CONVERT" -seed "$seed" -size 240x180 plasma:fractal -quality 85 "files/p$seed.jpg"; done
# The holes: photos of different sizes, deleted before the recordings are written.
for seed in 2 4 6 8 10 12 14; do
    "$CONVERT" -seed "$seed" -size "$((300 + 40 * seed))x$((220 + 30 * seed))" plasma:fractal -quality 92 "holes/h$seed.jpg"
done
picture=(-f lavfi -i testsrc2=size=1280x720:rate=30:duration=6 -f lavfi -i sine=frequency=440:duration=6:sample_rate=48000)
ffmpeg -nostdin -v error "${picture[@]}" -ac 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k \
    -movflags +faststart files/first.mp4
ffmpeg -nostdin -v error "${picture[@]}" -ac 2 -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a aac \
    -b:a 128k -movflags frag_keyframe+empty_moov+default_base_moof files/fragmented.mp4
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=4 \
    -f lavfi -i sine=frequency=300:duration=4:sample_rate=48000 -ac 2 -c:v libx265 -preset ultrafast \
    -x265-params log-level=none -tag:v hvc1 -pix_fmt yuv420p10le -c:a aac files/hevc.mp4

# put IMAGE FILE...: copies the files to the card's root in order. Like a camera, mtools then takes the
# first free clusters: the FAT32 information sector's hint of the next free cluster is cleared first.
put() {
    local image=$1 f
    shift
    for f in "$@"; do
        printf '\xff\xff\xff\xff' | dd of="$image" bs=1 seek=$((512 + 492)) conv=notrunc status=none
        mcopy -i "$image" "$f" "::$(basename "$f")"
    done
}

# ---- FAT32, 4 KiB clusters (65,525 clusters at least: a sparse image of 270 MB).
mkfs.fat -F 32 -s 8 -C fat.img 270000 >/dev/null
put fat.img files/p1.jpg holes/h2.jpg files/p3.jpg holes/h4.jpg files/p5.jpg holes/h6.jpg files/p7.jpg
mdel -i fat.img ::h2.jpg ::h4.jpg ::h6.jpg
put fat.img files/first.mp4 holes/h8.jpg files/p9.jpg holes/h10.jpg files/p11.jpg
mdel -i fat.img ::h8.jpg ::h10.jpg
put fat.img files/fragmented.mp4 holes/h12.jpg files/p13.jpg holes/h14.jpg files/p15.jpg
mdel -i fat.img ::h12.jpg ::h14.jpg
put fat.img files/hevc.mp4
for video in first fragmented hevc; do
    chains=$(mshowfat -i fat.img "::$video.mp4")
    [[ $chains =~ \<.*\>\ \<.*\>\ \<.*\> ]] || fail "$video.mp4 should lie in three pieces at least: $chains"
done
cp fat.img fat-deleted.img
mdel -i fat-deleted.img ::first.mp4 ::fragmented.mp4 ::hevc.mp4
cp fat.img fat-formatted.img
mkfs.fat -F 32 -s 8 fat-formatted.img >/dev/null

# recovered OUT NAME: the file of OUT with the bytes of files/NAME, relative to OUT; empty if none.
recovered() {
    local want f
    want=$(sha256sum <"files/$2" | cut -d' ' -f1)
    while IFS= read -r -d '' f; do
        [[ $(sha256sum <"$f" | cut -d' ' -f1) == "$want" ]] && { echo "${f#"$1"/}"; return; }
    done < <(find "$1" -type f -print0)
    return 0
}

# check_card IMAGE NOTE: every recording and photo of files/ comes back byte for byte from IMAGE, the
# recordings decode without an error, and when NOTE is set each recording's detail says it.
check_card() {
    local image=$1 note=$2 out=out-${1%.img} name file detail
    LANGUAGE=en run_tessora --cli --image "$image" --out "$out"
    expect_eq "$image: exit status" 0 "$STATUS"
    for name in $(cd files && ls); do
        file=$(recovered "$out" "$name")
        if [[ -z $file ]]; then
            fail "$image: $name was not recovered byte for byte"
            continue
        fi
        [[ $name == *.mp4 ]] || continue
        expect_eq "$image: decoding errors of $name" "" "$(ffmpeg -nostdin -v error -i "$out/$file" -f null - 2>&1)"
        detail=$(awk -F'\t' -v n="$(basename "$file")" '$1 == n { print $6 }' <<<"$OUTPUT")
        if [[ -n $note && $detail != *"$note"* ]]; then fail "$image: detail of $name: [$detail] lacks [$note]"; fi
        if [[ $detail == *invalid* || $detail == *"cut short"* ]]; then fail "$image: $name whole, yet [$detail]"; fi
    done
}

check_card fat.img ""
check_card fat-deleted.img ""
check_card fat-formatted.img "rebuilt from"
grep -qxF "[log] Fragmented videos rebuilt: 3." <<<"$OUTPUT" || fail "fat-formatted.img: the log does not count 3 videos"

# ---- exFAT, 4 KiB clusters, written through the driver, then quick-formatted.
if [[ $(id -u) -ne 0 ]] || ! command -v mkfs.exfat >/dev/null || ! command -v mount.exfat-fuse >/dev/null ||
    ! command -v losetup >/dev/null; then
    echo "exFAT part skipped: it needs root, mkfs.exfat, mount.exfat-fuse and losetup" >&2
    finish
    exit 0
fi
truncate -s 64M exfat.img
mkfs.exfat -c 4K exfat.img >/dev/null
if ! mount_on_loop exfat.img; then
    echo "exFAT part skipped: no loop device or no FUSE mount" >&2
    finish
    exit 0
fi
cp files/p1.jpg holes/h2.jpg files/p3.jpg holes/h4.jpg files/p5.jpg holes/h6.jpg files/p7.jpg mnt/
sync
rm mnt/h2.jpg mnt/h4.jpg mnt/h6.jpg
cp files/first.mp4 holes/h8.jpg files/p9.jpg holes/h10.jpg files/p11.jpg mnt/
sync
rm mnt/h8.jpg mnt/h10.jpg
cp files/fragmented.mp4 holes/h12.jpg files/p13.jpg holes/h14.jpg files/p15.jpg mnt/
sync
rm mnt/h12.jpg mnt/h14.jpg
cp files/hevc.mp4 mnt/
unmount_loop
check_card exfat.img ""
cp exfat.img exfat-formatted.img
mkfs.exfat -c 4K exfat-formatted.img >/dev/null
check_card exfat-formatted.img "rebuilt from"

finish

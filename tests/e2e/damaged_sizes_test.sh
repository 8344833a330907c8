#!/usr/bin/env bash
# Files whose size field is damaged (flipped bits in an "mdat" or RIFF size, as on a card that went bad)
# among untouched ones, written by ffmpeg and ImageMagick. First on a live exFAT card, made by mkfs.exfat
# and written through the exFAT FUSE driver on a loop device: every file comes back byte for byte (the
# damaged ones as the card holds them) under its name, none hides the files behind it, also one whose
# size only the directory tells. Then on a raw image without directories: each damaged file ends where
# its own structure does (its index's samples, the index its media data leads to, its last chunk) and
# the files behind it come back whole.
# Needs root for the loop device; skipped when the system refuses it or the mount.
#
#   damaged_sizes_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
export PATH=$PATH:/sbin:/usr/sbin
require_tools "$CONVERT" ffmpeg mkfs.exfat mount.exfat-fuse losetup truncate dd od cmp
export LANGUAGE=en TZ=UTC LC_ALL=C MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

# ---- The files, in the order they are written.
mkdir files
photo() { "$CONVERT" -seed "$2" -size "$3" plasma:fractal -quality 90 "files/$1"; }
movie() { ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=320x240:rate=25:duration=$2" \
    -f lavfi -i "sine=frequency=440:duration=$2" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "${@:3}" "files/$1"; }
photo IMG_0001.JPG 1 640x480
photo IMG_0002.JPG 2 500x400
movie LAST.MP4 2
photo IMG_0003.JPG 3 400x300
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=330:duration=2 files/VOICE.WAV
photo IMG_0004.JPG 4 600x400
movie FAST.MP4 2 -movflags +faststart
photo IMG_0005.JPG 5 320x240
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=10 -t 2 -c:v mjpeg -q:v 5 files/CLIP.AVI
photo IMG_0006.JPG 6 450x300
movie TWICE.MP4 3
photo IMG_0007.JPG 7 380x260
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=550:duration=1 files/TONE.WAV
ffmpeg -nostdin -v error -f lavfi -i sine=frequency=660:duration=2 -c:a aac files/MEMO.M4A
photo IMG_0008.JPG 8 300x200
names=(IMG_0001.JPG IMG_0002.JPG LAST.MP4 IMG_0003.JPG VOICE.WAV IMG_0004.JPG FAST.MP4 IMG_0005.JPG CLIP.AVI
    IMG_0006.JPG TWICE.MP4 IMG_0007.JPG TONE.WAV MEMO.M4A IMG_0008.JPG)

# be32 FILE AT, le32 FILE AT: the 32-bit value at byte AT; put_be32/put_le32 FILE AT VALUE write one.
bytes_at() { od -An -tx1 -v -j "$2" -N 4 "$1" | tr -d ' \n'; }
be32() { local h; h=$(bytes_at "$1" "$2"); echo $((16#$h)); }
le32() { local h; h=$(bytes_at "$1" "$2"); echo $((16#${h:6:2}${h:4:2}${h:2:2}${h:0:2})); }
put_bytes() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' "${@:3}")" |
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
put_be32() { put_bytes "$1" "$2" $(($3 >> 24 & 255)) $(($3 >> 16 & 255)) $(($3 >> 8 & 255)) $(($3 & 255)); }
put_le32() { put_bytes "$1" "$2" $(($3 & 255)) $(($3 >> 8 & 255)) $(($3 >> 16 & 255)) $(($3 >> 24 & 255)); }
# box_at FILE TYPE: where the top-level box TYPE starts in FILE.
box_at() {
    local file=$1 at=0 size end
    end=$(stat -c %s "$file")
    while ((at + 8 <= end)); do
        [[ $(dd if="$file" bs=1 skip=$((at + 4)) count=4 status=none) == "$2" ]] && { echo "$at"; return; }
        size=$(be32 "$file" "$at")
        ((size >= 8)) || break
        at=$((at + size))
    done
    return 1
}

# The damage, done to FILE whose first byte lies at AT in IMAGE (both are changed the same way): bits
# flipped in the size of its mdat box or its RIFF header.
flip_mdat() { # IMAGE AT FILE MASK
    local box size
    box=$(box_at "$3" mdat)
    size=$(be32 "$3" "$box")
    put_be32 "$3" "$box" $((size ^ $4))
    put_be32 "$1" $(($2 + box)) $((size ^ $4))
}
flip_riff() { # IMAGE AT FILE MASK
    local size
    size=$(le32 "$3" 4)
    put_le32 "$3" 4 $((size ^ $4))
    put_le32 "$1" $(($2 + 4)) $((size ^ $4))
}
# damage IMAGE OFFSET_OF DAMAGED_FOLDER: the damages of any image, done to IMAGE and to the copies of the
# files in DAMAGED_FOLDER; OFFSET_OF NAME gives where NAME lies. Each one claims more than the file holds.
damage() {
    local image=$1 where=$2 into=$3
    mkdir -p "$into"
    cp files/* "$into/"
    flip_mdat "$image" "$($where LAST.MP4)" "$into/LAST.MP4" $((1 << 20)) # onto the files behind it
    flip_mdat "$image" "$($where FAST.MP4)" "$into/FAST.MP4" $((1 << 27)) # past the media's end
    flip_riff "$image" "$($where VOICE.WAV)" "$into/VOICE.WAV" $((1 << 25))
}

# check_out WHAT OUT EXPECTED_FOLDER NAME_OF: every file comes back once, byte for byte as EXPECTED_FOLDER
# holds it; NAME_OF NAME gives the name it must come back under.
check_out() {
    local what=$1 out=$2 expected=$3 name_of=$4 name written
    for name in "${names[@]}"; do
        written=$out/$($name_of "$name")
        if [[ ! -f $written ]]; then
            fail "$what: $name is missing (as $written)"
        elif ! cmp -s "$expected/$name" "$written"; then
            fail "$what: $name differs ($(stat -c %s "$written") bytes for $(stat -c %s "$expected/$name"))"
        fi
    done
    expect_eq "$what: files written" "${#names[@]}" \
        "$(find "$out" -type f ! -name recovery-report.csv ! -name recovery-log.txt ! -name report.xml | wc -l)"
}

# ---- A live exFAT card.
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: a loop device needs root" >&2
    exit "$SKIP_STATUS"
fi
truncate -s 64M card.img
mkfs.exfat -c 4K card.img >/dev/null
mount_on_loop card.img || { echo "SKIP: no loop device or no FUSE mount" >&2; exit "$SKIP_STATUS"; }
for name in "${names[@]}"; do cp "files/$name" "mnt/$name"; done
unmount_loop

run_tessora --cli --image card.img
expect_eq "intact card: status" 0 "$STATUS"
listing=$OUTPUT
on_card() { awk -F'\t' -v n="$1" '$1 == n { sub("@", "", $3); print $3 }' <<<"$listing"; }
for name in "${names[@]}"; do
    [[ $(on_card "$name") =~ ^[0-9]+$ ]] || { fail "intact card: $name is not listed: $listing"; finish; }
done

damage card.img on_card card-files
# Two bits: only the card's directory tells this one's size.
flip_mdat card.img "$(on_card TWICE.MP4)" card-files/TWICE.MP4 $(((1 << 21) | (1 << 24)))
run_tessora --cli --image card.img --out out
expect_eq "damaged card: status" 0 "$STATUS"
same_name() { echo "$1"; }
check_out "damaged card" out card-files same_name
grep -qxF "[log] Original names recovered from the exFAT directory: ${#names[@]}." <<<"$OUTPUT" ||
    fail "damaged card: not every name from the directory: $OUTPUT"

# ---- A raw image of the same files on consecutive sectors, no directories.
at=0
declare -A raw_at=()
for name in "${names[@]}"; do
    raw_at[$name]=$at
    dd if="files/$name" of=raw.img bs=512 seek=$((at / 512)) conv=notrunc status=none
    at=$(((at + $(stat -c %s "files/$name") + 511) / 512 * 512))
done
truncate -s $((at + 64 * 1024)) raw.img
in_raw() { echo "${raw_at[$1]}"; }
damage raw.img in_raw raw-files
run_tessora --cli --image raw.img --out raw-out
expect_eq "raw image: status" 0 "$STATUS"
grep -qxF "Extracted ${#names[@]} files to raw-out" <<<"$OUTPUT" || fail "raw image: not ${#names[@]} files: $OUTPUT"
# Named by their place in the image.
generated_name() {
    local name=$1 k=0 n
    for n in "${names[@]}"; do
        k=$((k + 1))
        [[ $n == "$name" ]] && break
    done
    local ext=${name##*.}
    ext=${ext,,}
    printf 'recovered_%05d.%s' "$k" "$ext"
}
check_out "raw image" raw-out raw-files generated_name
if grep -P '\t' <<<"$OUTPUT" | grep -q truncated; then fail "raw image: a file is listed truncated: $OUTPUT"; fi

finish

#!/usr/bin/env bash
# Videos whose directory is gone, recovered through the real executable:
#  - a card formatted with mkfs.fat and filled with mtools so that an H.264 video (index first) went into
#    the holes of deleted files, between two photos, then quick-formatted: no FAT and no directory entry
#    is left, so only the video's own frames can give its three pieces;
#  - a raw image holding a recording whose data was split and whose index was written 3 MiB further on.
# Each video must come back byte for byte and decode without an error, with the fragment count in its
# detail and in the report; the photos between the pieces must be found; the log must count the videos.
#
#   fragmented_video_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" ffmpeg mkfs.fat mcopy mdel mdir mshowfat dd
export LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

mkdir files
for seed in 1 3 5; do "$CONVERT" -seed "$seed" -size 200x150 plasma:fractal -quality 85 "files/p$seed.jpg"; done
# Photos of two 32 KiB clusters each, deleted later: the holes the video is written into.
for seed in 2 4 6; do "$CONVERT" -seed "$seed" -size 300x220 plasma:fractal -quality 92 "big$seed.jpg"; done
video=(-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p)
ffmpeg -nostdin -v error "${video[@]}" -movflags +faststart files/first.mp4
ffmpeg -nostdin -v error "${video[@]}" -vf hflip files/last.mp4

# ---- The quick-formatted card, 32 KiB clusters.
mkfs.fat -F 12 -s 64 -C card.img 16384 >/dev/null
for f in files/p1.jpg big2.jpg files/p3.jpg big4.jpg files/p5.jpg big6.jpg; do mcopy -i card.img "$f" "::$(basename "$f")"; done
free=$(mdir -i card.img :: | awk '/bytes free/ { gsub(/[^0-9]/, ""); print }')
head -c "$free" /dev/zero >fill.bin
mcopy -i card.img fill.bin ::fill.bin
mdel -i card.img ::big2.jpg ::big4.jpg ::big6.jpg
mcopy -i card.img files/first.mp4 ::first.mp4
chains=$(mshowfat -i card.img ::first.mp4)
[[ $chains =~ \<.*\>\ \<.*\>\ \<.*\> ]] || fail "the video should lie in three pieces on the card: $chains"
mkfs.fat -F 12 -s 64 card.img >/dev/null

# ---- The raw image: [ftyp, first half of the data] at 64 KiB, two photos, 3 MiB of nothing, then the rest
# of the data and the index.
mdat_half=3  # clusters of the recording before the cut, inside its data
dd if=files/last.mp4 of=raw.img bs=32k count=$mdat_half seek=2 conv=notrunc status=none
dd if=files/p1.jpg of=raw.img bs=32k seek=$((2 + mdat_half)) conv=notrunc status=none
dd if=files/p3.jpg of=raw.img bs=32k seek=$((3 + mdat_half)) conv=notrunc status=none
dd if=files/last.mp4 of=raw.img bs=32k skip=$mdat_half seek=$((4 + mdat_half + 96)) conv=notrunc status=none
truncate -s +64K raw.img

# recovered NAME: the recovered file with the bytes of files/NAME, relative to the output folder; empty if none.
recovered() {
    local want f
    want=$(sha256sum <"files/$1" | cut -d' ' -f1)
    while IFS= read -r -d '' f; do
        [[ $(sha256sum <"$f" | cut -d' ' -f1) == "$want" ]] && { echo "${f#"$OUT"/}"; return; }
    done < <(find "$OUT" -type f -print0)
    return 0
}

# check_image IMAGE VIDEO FRAGMENTS NOTE LOG_LINE PHOTO...: recovers IMAGE in the current LANGUAGE and checks
# that VIDEO comes back in FRAGMENTS pieces with NOTE after its summary, that the log has LOG_LINE and that
# the photos are found.
check_image() {
    local image=$1 name=$2 fragments=$3 note=$4 log_line=$5 file detail row photo
    shift 5
    OUT=out-${image%.img}
    run_tessora --cli --image "$image" --out "$OUT"
    expect_eq "$image: exit status" 0 "$STATUS"
    grep -qxF "$log_line" <<<"$OUTPUT" || fail "$image: log line '$log_line' missing"
    for photo in "$@"; do
        [[ -n $(recovered "$photo") ]] || fail "$image: $photo was not recovered"
    done
    file=$(recovered "$name")
    if [[ -z $file ]]; then
        fail "$image: $name was not recovered byte for byte"
        return
    fi
    detail=$(awk -F'\t' -v n="$(basename "$file")" '$1 == n { print $6 }' <<<"$OUTPUT")
    expect_eq "$image: detail of $name" "320×240 · H.264 · 2 s · $note" "$detail"
    expect_eq "$image: decoding errors of $name" "" "$(ffmpeg -nostdin -v error -i "$OUT/$file" -f null - 2>&1)"
    row=$(grep -F ";$(basename "$file");" "$OUT"/*.csv || true)
    expect_eq "$image: fragments in the report" "$fragments" "$(cut -d';' -f6 <<<"$row")"
}

LANGUAGE=en check_image card.img first.mp4 3 "rebuilt from 3 fragments" "[log] Fragmented videos rebuilt: 1." \
    p1.jpg p3.jpg p5.jpg
LANGUAGE=it check_image raw.img last.mp4 2 "ricostruito da 2 frammenti" \
    "[registro] Video frammentati ricostruiti: 1." p1.jpg p3.jpg

finish

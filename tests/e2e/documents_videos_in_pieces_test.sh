#!/usr/bin/env bash
# Documents and videos in pieces on a FAT32 card made by mkfs.fat whose FAT and root directory were wiped
# (the boot sector kept): a PDF by LibreOffice, one by Ghostscript and an AVI by ffmpeg, each written with
# dd in two pieces at cluster offsets with random bytes, zeros or a photo between. The command line puts
# them back together byte for byte, finds the photo in the gap, and does not pass off a video whose rest is
# gone as whole.
#
#   documents_videos_in_pieces_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" ffmpeg gs soffice mkfs.fat openssl dd od cmp stat grep truncate
export LANGUAGE=en TZ=UTC LC_ALL=C MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

mkdir files
cat >files/pages.ps <<'EOF'
%!PS
7 srand /Helvetica findfont 14 scalefont setfont
1 1 3 { /p exch def 72 720 moveto (Page ) show p 10 string cvs show
  60 { 72 rand 400 mod add 600 rand 500 mod sub moveto (Recovered text line) show } repeat
  gsave 72 72 translate 200 150 scale
  128 96 8 [128 0 0 -96 0 96] { 384 string dup 0 1 383 { 2 index exch rand 256 mod put } for exch pop }
  false 3 colorimage grestore showpage } for
EOF
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=files/pages.pdf files/pages.ps
"$CONVERT" -seed 5 -size 400x300 plasma: +noise Random files/picture.jpg
cat >files/report.html <<'EOF'
<html><body><h1>Relazione</h1><p>Testo del documento.</p><img src="picture.jpg"><p>Fine.</p></body></html>
EOF
(cd files && soffice -env:UserInstallation="file://$WORK/profile" --headless --convert-to pdf report.html >/dev/null 2>&1)
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x480:rate=25:duration=3 -f lavfi -i sine=duration=3 \
    -c:v mjpeg -q:v 5 -c:a pcm_s16le files/clip.avi
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i sine=duration=2 \
    -c:v mjpeg -c:a pcm_s16le files/lost.avi
"$CONVERT" -seed 6 -size 160x120 plasma: +noise Random files/photo.jpg
for f in pages.pdf report.pdf clip.avi lost.avi photo.jpg; do [[ -s files/$f ]] || { fail "$f was not made"; finish; }; done

truncate -s 64M card.img
mkfs.fat -F 32 -S 512 -s 8 card.img >/dev/null 2>&1
field() { od -An -t u"$2" -j "$1" -N "$2" card.img | tr -d ' '; }
CLUSTER=$(($(field 11 2) * $(field 13 1)))
FAT_AT=$(($(field 14 2) * 512))
FAT_BYTES=$(($(field 16 1) * $(field 36 4) * 512))
DATA_AT=$((FAT_AT + FAT_BYTES))
ROOT=$(field 44 4)
expect_eq "cluster size" 4096 "$CLUSTER"

head -c $((1024 * 1024)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:in-pieces >noise.bin
size_of() { stat -c %s "$1"; }
NEXT=6
# put FILE FROM COUNT: COUNT bytes of FILE from FROM, written from cluster NEXT on.
put() {
    local at=$((DATA_AT + (NEXT - 2) * CLUSTER))
    dd if="$1" of=card.img bs=4096 iflag=skip_bytes,count_bytes skip="$2" count="$3" seek="$at" \
        oflag=seek_bytes conv=notrunc status=none
    NEXT=$((NEXT + ($3 + CLUSTER - 1) / CLUSTER))
}
gap_noise() { put noise.bin $((NEXT * 4096 % 65536)) $(($1 * CLUSTER)); }
gap_zeros() { NEXT=$((NEXT + $1)); }
half() { echo $(($(size_of "$1") / 2 / CLUSTER * CLUSTER)); }
in_two() {  # FILE GAP...
    local file=$1 split
    split=$(half "$file")
    shift
    put "$file" 0 "$split"
    "$@"
    put "$file" "$split" $(($(size_of "$file") - split))
}
photo_gap() { PHOTO_AT=$((DATA_AT + (NEXT - 2) * CLUSTER)); put files/photo.jpg 0 "$(size_of files/photo.jpg)"; gap_noise 1; }

in_two files/clip.avi photo_gap
in_two files/report.pdf gap_noise 3
in_two files/pages.pdf gap_zeros 2
LOST_AT=$((DATA_AT + (NEXT - 2) * CLUSTER))
put files/lost.avi 0 "$(half files/lost.avi)"
gap_noise 8
# FAT and root directory wiped, the boot sector kept.
dd if=/dev/zero of=card.img bs=512 seek=$((FAT_AT / 512)) count=$((FAT_BYTES / 512)) conv=notrunc status=none
dd if=/dev/zero of=card.img bs=4096 seek=$(((DATA_AT + (ROOT - 2) * CLUSTER) / 4096)) count=1 conv=notrunc status=none

run_tessora --cli --image card.img --out out --quiet
expect_eq "exit status" 0 "$STATUS"

recovered_as() {
    local recovered
    for recovered in out/*."${1##*.}"; do
        if cmp -s "$recovered" "$1"; then
            basename "$recovered"
            return
        fi
    done
}
detail_at() { grep ";$1;" out/recovery-report.csv | cut -d';' -f9; }

for f in clip.avi report.pdf; do
    name=$(recovered_as "files/$f")
    if [[ -z $name ]]; then
        fail "$f did not come back whole"
    else
        grep -q "^;$name;.*reassembled from 2 pieces by content: check it" out/recovery-report.csv ||
            fail "$f does not say it was reassembled"
    fi
done
[[ $(grep "^;$(recovered_as files/clip.avi);" out/recovery-report.csv) == *"75 frames verified"* ]] ||
    fail "the reassembled video's frames were not all verified"
# Ghostscript deflates its pages: without a decompressor the seam inside them cannot be pinned, and the
# document then says it holds foreign bytes.
if [[ -z $(recovered_as files/pages.pdf) ]]; then
    [[ $(grep ';PDF document;' out/recovery-report.csv) == *"holds foreign bytes between its pieces"* ]] ||
        fail "pages.pdf came back neither whole nor marked"
fi
[[ -n $(recovered_as files/photo.jpg) ]] || fail "the photo between two pieces was not found"
expect_eq "photo offset" "$PHOTO_AT" "$(grep ";$(recovered_as files/photo.jpg);" out/recovery-report.csv | cut -d';' -f5)"
# The video whose rest is gone ends at its break.
lost=$(detail_at "$LOST_AT")
[[ $lost == *"truncated"* ]] || fail "the video whose rest is gone is not marked truncated: [$lost]"
[[ $lost != *"reassembled"* ]] || fail "the video whose rest is gone was completed: [$lost]"

finish

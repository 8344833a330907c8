#!/usr/bin/env bash
# Preview images of a FAT card made with mkfs.fat and mtools: two contiguous photos, one photo in two
# pieces of the FAT chain and a sound file. One PNG per kind of file (the fragmented photo is a kind
# of its own), the printed lines in both languages, the pictures' sizes and colours, and the card
# left untouched.
#
#   previews_test.sh TESSORA_EXECUTABLE
set -euo pipefail
source "$(dirname "$0")/common.sh"
require_tools mkfs.fat mcopy mdel ffmpeg
[[ -x /usr/bin/convert ]] || { echo "SKIP: /usr/bin/convert is missing" >&2; exit "$SKIP_STATUS"; }
export MTOOLS_SKIP_CHECK=1

/usr/bin/convert -size 1000x750 xc:orange -quality 90 A.JPG
/usr/bin/convert -size 800x600 xc:green B.JPG
/usr/bin/convert -size 600x200 xc:red -size 600x200 xc:blue -append -quality 100 C.JPG
ffmpeg -nostdin -loglevel error -f lavfi -i sine=d=1 -c:a pcm_s16le D.WAV
head -c 1024 /dev/zero >HOLE1.DAT
head -c 1024 /dev/zero >KEEP.DAT
head -c 65536 /dev/zero >HOLE2.DAT

# 512-byte clusters. The card is filled up, then two holes with a kept file between them are freed:
# C.JPG, copied last, can only go into the first hole and on into the second.
mkfs.fat -F 16 -s 1 -C card.img 8192 >/dev/null
mcopy -i card.img A.JPG B.JPG D.WAV HOLE1.DAT KEEP.DAT HOLE2.DAT ::/
free=$(mdir -i card.img :: | awk '/bytes free/ { gsub(/[^0-9]/, ""); print }')
head -c "$free" /dev/zero >FILL.DAT
mcopy -i card.img FILL.DAT ::/
mdel -i card.img ::/HOLE1.DAT ::/HOLE2.DAT ::/FILL.DAT
mcopy -i card.img C.JPG ::/
card_sum=$(sha256sum <card.img)

# png_size FILE: "width×height" from the PNG's header.
png_size() {
    local words
    read -r -a words < <(od -An -tu1 -j16 -N8 "$1")
    echo "$(((words[0] << 24) | (words[1] << 16) | (words[2] << 8) | words[3]))×$(((words[4] << 24) | (words[5] << 16) | (words[6] << 8) | words[7]))"
}
# pixel FILE X Y: the pixel's colour as ImageMagick names it in hexadecimal.
pixel() { /usr/bin/convert "$1" -format "%[hex:p{$2,$3}]" info:; }
# near COLOUR RRGGBB: whether each channel is within 40 of the wanted one.
near() {
    local got=$1 want=$2 i
    for i in 0 2 4; do
        local d=$((16#${got:i:2} - 16#${want:i:2}))
        ((d > -40 && d < 40)) || return 1
    done
}

LANGUAGE=en run_tessora --cli --image card.img --previews out/en/previews
expect_eq "English run: exit status" 0 "$STATUS"
grep -qP '^C\.JPG\t3\d{3}\t@\d+\toriginal\t.*2 fragments' <<<"$OUTPUT" ||
    fail "English run: C.JPG is not listed in two fragments: $OUTPUT"
expect_eq "English run: preview lines" "preview A.JPG: 720×540
preview D.WAV: not available
preview C.JPG: 600×400" "$(grep '^preview ' <<<"$OUTPUT")"
expect_eq "English run: files written" "A.JPG.png C.JPG.png" "$(cd out/en/previews && echo *)"
expect_eq "A.JPG.png size" "720×540" "$(png_size out/en/previews/A.JPG.png)"
expect_eq "C.JPG.png size" "600×400" "$(png_size out/en/previews/C.JPG.png)"
near "$(pixel out/en/previews/A.JPG.png 360 270)" FFA500 || fail "A.JPG.png is not orange"
# Red above, blue below: the two pieces were joined in the order of the chain.
near "$(pixel out/en/previews/C.JPG.png 300 50)" FF0000 || fail "C.JPG.png is not red on top"
near "$(pixel out/en/previews/C.JPG.png 300 350)" 0000FF || fail "C.JPG.png is not blue below"

LANGUAGE=it run_tessora --cli --image card.img --previews out/it
expect_eq "Italian run: exit status" 0 "$STATUS"
expect_eq "Italian run: preview lines" "anteprima A.JPG: 720×540
anteprima D.WAV: non disponibile
anteprima C.JPG: 600×400" "$(grep '^anteprima ' <<<"$OUTPUT")"

# A folder that cannot be created: the error line and status 1, nothing recovered after it.
touch not-a-folder
LANGUAGE=en run_tessora --cli --image card.img --previews not-a-folder/previews --out out/recovered
expect_eq "blocked folder: exit status" 1 "$STATUS"
grep -q '^Error: Cannot create the folder not-a-folder/previews: ' <<<"$OUTPUT" ||
    fail "blocked folder: no error line: $OUTPUT"
[[ ! -e out/recovered/recovery-report.csv ]] || fail "blocked folder: the recovery ran anyway"

expect_eq "card unchanged" "$card_sum" "$(sha256sum <card.img)"
finish

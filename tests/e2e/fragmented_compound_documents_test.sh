#!/usr/bin/env bash
# Compound documents in two pieces on media without a FAT: Word, Excel and PowerPoint files by LibreOffice,
# cut at a cluster boundary (before the FAT sectors they keep in their middle, between those and the
# directory at their end) with random bytes, a photo or zeros between their pieces, on a raw image and on
# a FAT32 card (mkfs.fat) whose FAT and root directory were wiped, its boot sector kept. Every one comes
# back byte for byte with its kind and says it was reassembled; the photo between two pieces is found; a
# document whose rest is gone is not passed off as whole.
#
#   fragmented_compound_documents_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" soffice openssl mkfs.fat mcopy dd cmp head tail stat grep od
export LANGUAGE=en TZ=UTC LC_ALL=C MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 MTOOLS_SKIP_CHECK=1
CLUSTER=4096

mkdir files sources
# Text of a few hundred paragraphs, a table of a few hundred rows: LibreOffice makes them a .doc and a .xls.
for name in letter report notes; do
    for i in $(seq 1 600); do
        echo "$name paragraph $i: the archive keeps record $((i * 7919 % 10007)) of $((i * i)) entries, filed under $name."
    done >"sources/$name.txt"
done
for i in $(seq 1 300); do echo "$i,$((i * 37 % 101)),item$i,$((i * i)),=B$i*2"; done >sources/sheet.csv
# A presentation as a flat OpenDocument file: LibreOffice pads its PowerPoint stream with long runs of zeros.
cat >sources/slides.fodp <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation><draw:page draw:name="One">
  <draw:frame svg:x="2cm" svg:y="2cm" svg:width="10cm" svg:height="3cm"><draw:text-box><text:p>Quarterly figures</text:p></draw:text-box></draw:frame>
 </draw:page></office:presentation></office:body>
</office:document>
XML
for i in $(seq 1 200); do echo "$((i * 13)),$((i % 7)),row$i"; done >sources/cards.csv
soffice --headless "-env:UserInstallation=file://$WORK/office" --convert-to doc --outdir files \
    sources/letter.txt sources/report.txt sources/notes.txt >/dev/null 2>&1
soffice --headless "-env:UserInstallation=file://$WORK/office" --convert-to xls --outdir files \
    sources/sheet.csv sources/cards.csv >/dev/null 2>&1
soffice --headless "-env:UserInstallation=file://$WORK/office" --convert-to ppt --outdir files \
    sources/slides.fodp >/dev/null 2>&1
for f in letter.doc report.doc notes.doc sheet.xls cards.xls slides.ppt; do
    [[ -s files/$f ]] || { fail "LibreOffice did not write $f"; finish; }
done
(($(stat -c %s files/letter.doc) > 60000)) || fail "letter.doc is smaller than 60 KB"
"$CONVERT" -seed 92 -size 200x150 plasma: +noise Random files/between.jpg

make_noise fragmented-documents
between() {
    case $1 in
        random) noise $((5 * CLUSTER)) ;;
        photo) cat files/between.jpg >>card.img && align && noise "$CLUSTER" ;;
        zeros) head -c $((3 * CLUSTER)) /dev/zero >>card.img ;;
    esac
}
put_in_two() { # put_in_two FILE SPLIT BETWEEN
    head -c "$2" "$1" >>card.img
    between "$3"
    tail -c +$(($2 + 1)) "$1" >>card.img
    align
    noise "$CLUSTER"
}
comes_back() { # comes_back FOLDER FILE...
    local folder=$1 original recovered found
    shift
    for original in "$@"; do
        found=""
        for recovered in "$folder"/*; do
            [[ -f $recovered ]] && cmp -s "$recovered" "$original" && found=$recovered
        done
        [[ -n $found ]] || fail "$(basename "$original") did not come back whole from $folder"
        [[ -z $found || ${found##*.} == "${original##*.}" ]] || fail "$(basename "$original") came back as $found"
    done
}

# --- A raw image ---
: >card.img
noise $((4 * CLUSTER))
put_in_two files/letter.doc $((8 * CLUSTER)) random
put_in_two files/report.doc $((25 * CLUSTER)) photo
put_in_two files/notes.doc $((14 * CLUSTER)) zeros
put_in_two files/sheet.xls $((4 * CLUSTER)) random
# In the presentation's zero padding: only the clusters on both sides of the gap tell where it is.
put_in_two files/slides.ppt $((30 * CLUSTER)) random
cut_at=$(size_of card.img)
head -c $((2 * CLUSTER)) files/cards.xls >>card.img
noise $((12 * CLUSTER))

run_tessora --cli --image card.img --out out --quiet
expect_eq "exit status" 0 "$STATUS"
comes_back out files/letter.doc files/report.doc files/notes.doc files/sheet.xls files/slides.ppt files/between.jpg
expect_eq "documents reassembled" 5 "$(grep -c 'reassembled from 2 pieces by content' out/recovery-report.csv)"
# The spreadsheet whose rest was overwritten keeps its FAT in place, so it is carved: it is not given
# foreign bytes as its rest, and says its structure does not hold together.
cut_line=$(grep ";$cut_at;" out/recovery-report.csv || true)
[[ $cut_line == *"inner structure inconsistent"* && $cut_line != *reassembled* ]] ||
    fail "the cut spreadsheet passes as whole: [$cut_line]"

# --- A FAT32 card (4 KiB clusters) whose FAT and root directory were wiped ---
rm -f card.img
mkfs.fat -F 32 -S 512 -s 8 -C card.img $((272 * 1024)) >/dev/null
reserved=$(od -An -tu2 -j14 -N2 card.img | tr -d ' ')
fats=$(od -An -tu1 -j16 -N1 card.img | tr -d ' ')
fat_sectors=$(od -An -tu4 -j36 -N4 card.img | tr -d ' ')
data=$(((reserved + fats * fat_sectors) * 512))
cluster_at() { echo $((data + ($1 - 2) * CLUSTER)); }
place() { # place FILE FROM LENGTH CLUSTER
    dd if="$1" of=card.img bs=1 iflag=skip_bytes,count_bytes skip="$2" count="$3" seek="$(cluster_at "$4")" \
        oflag=seek_bytes conv=notrunc status=none
}
place_in_two() { # place_in_two FILE SPLIT FIRST_CLUSTER SECOND_CLUSTER
    place "$1" 0 "$2" "$3"
    place "$1" "$2" $(($(size_of "$1") - $2)) "$4"
}
# letter.doc before its FAT sectors, with random clusters between; sheet.xls with the photo between.
place_in_two files/letter.doc $((12 * CLUSTER)) 300 340
dd if=noise.bin of=card.img bs=$CLUSTER count=28 seek=$(($(cluster_at 312) / CLUSTER)) conv=notrunc status=none
place_in_two files/sheet.xls $((6 * CLUSTER)) 900 960
place files/between.jpg 0 "$(size_of files/between.jpg)" 920
dd if=/dev/zero of=card.img bs=512 seek="$reserved" count=$((fats * fat_sectors)) conv=notrunc status=none
dd if=/dev/zero of=card.img bs=$CLUSTER seek=$((data / CLUSTER)) count=1 conv=notrunc status=none

run_tessora --cli --image card.img --out fat --quiet
expect_eq "exit status on the card" 0 "$STATUS"
comes_back fat files/letter.doc files/sheet.xls files/between.jpg
expect_eq "documents reassembled on the card" 2 "$(grep -c 'reassembled from 2 pieces by content' fat/recovery-report.csv)"

finish

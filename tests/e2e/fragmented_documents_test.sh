#!/usr/bin/env bash
# Archives and documents in pieces: a Word document and an OpenDocument text written by LibreOffice (with
# a photo in them), an Excel spreadsheet written by LibreOffice, and a ZIP of stored and deflated members written by Info-ZIP, each cut at cluster
# boundaries with random bytes, zeros or a photo between the pieces; once on a raw image, once on a FAT32
# card whose FATs and root directory were wiped (its boot sector kept), once on a FAT32 card written by
# mtools whose FATs alone were wiped. Every one comes back byte for byte, reassembled from its pieces (under
# its name where the entry is left); the photos between them are found; a ZIP whose rest is gone is not
# passed as whole.
#
#   fragmented_documents_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" soffice zip mkfs.fat openssl dd cmp head tail stat grep base64 od
export LANGUAGE=en TZ=UTC LC_ALL=C MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 HOME=$WORK/home
mkdir -p "$HOME" files parts
CLUSTER=4096

size_of() { stat -c %s "$1"; }
# The same random bytes on every run (AES-CTR over zeros).
head -c $((1024 * 1024)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:fragmented-documents >noise.bin
random_bytes() { # random_bytes COUNT SKIP
    dd if=noise.bin iflag=skip_bytes,count_bytes skip="$2" count="$1" status=none
}

# A text with a photo in it, converted by LibreOffice.
"$CONVERT" -seed 3 -size 200x150 plasma: +noise Random parts/picture.jpg
{
    printf '<?xml version="1.0" encoding="UTF-8"?>\n'
    printf '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"'
    printf ' xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"'
    printf ' xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"'
    printf ' xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"'
    printf ' office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">'
    printf '<office:body><office:text><text:h>Report</text:h><text:p>%s</text:p>' "$(seq 1 3000 | tr '\n' ' ')"
    printf '<text:p><draw:frame draw:name="photo" text:anchor-type="paragraph" svg:width="5cm" svg:height="4cm">'
    printf '<draw:image><office:binary-data>%s</office:binary-data></draw:image></draw:frame></text:p>' \
        "$(base64 -w0 parts/picture.jpg)"
    printf '<text:p>End.</text:p></office:text></office:body></office:document>\n'
} >parts/report.fodt
(cd parts && soffice --headless --convert-to docx report.fodt >/dev/null 2>&1 &&
    soffice --headless --convert-to odt report.fodt >/dev/null 2>&1)
mv parts/report.docx parts/report.odt files/
# A spreadsheet converted by LibreOffice from a table of numbers.
for ((i = 1; i <= 3000; ++i)); do echo "$i,$((i * 7919 % 100003)),item$((i * 31 % 977)),$((i * i % 65537))"; done \
    >parts/table.csv
(cd parts && soffice --headless --convert-to xlsx table.csv >/dev/null 2>&1)
mv parts/table.xlsx files/
# A ZIP with stored photos and random bytes and deflated text.
"$CONVERT" -seed 5 -size 160x120 plasma: +noise Random parts/a.jpg
seq 1 9000 >parts/numbers.txt
random_bytes 20000 4096 >parts/random.bin
cp parts/report.fodt parts/report.xml
# With the extra fields of times and owners, longer in the local headers than in the central directory.
(cd parts && zip -q -n .jpg:.bin ../files/archive.zip a.jpg numbers.txt random.bin report.xml)
seq 1 20000 >parts/more.txt
(cd parts && zip -q -X ../files/cut.zip random.bin more.txt numbers.txt)
"$CONVERT" -seed 9 -size 120x90 plasma: +noise Random files/between.jpg
"$CONVERT" -seed 10 -size 100x80 plasma: +noise Random files/inside.jpg
for f in report.docx report.odt table.xlsx archive.zip cut.zip; do
    (($(size_of "files/$f") > 12 * CLUSTER)) || fail "$f is too small to cut into pieces"
done

# clusters FILE: how many clusters the file fills.
clusters() { echo $((($(size_of "$1") + CLUSTER - 1) / CLUSTER)); }
# The layouts below, in clusters of the area they are written to: FILE FROM COUNT AT writes COUNT clusters
# of FILE from its cluster FROM (the rest when COUNT is "rest") at cluster AT.
layout() {
    cat <<EOF
report.docx 0 5 4
noise 0 3 9
report.docx 5 rest 12
archive.zip 0 10 40
between.jpg 0 rest 50
archive.zip 10 rest 55
report.odt 0 7 100
zeros 0 2 107
report.odt 7 6 109
inside.jpg 0 rest 115
report.odt 13 rest 120
table.xlsx 0 8 135
noise 0 2 143
table.xlsx 8 rest 145
cut.zip 0 6 170
noise 0 8 176
EOF
}
# place IMAGE DATA_OFFSET: writes the layout's pieces into the image, cluster 0 at byte DATA_OFFSET.
place() {
    local file from count at source end=0
    while read -r file from count at; do
        case $file in
            noise) random_bytes $((count * CLUSTER)) $((at * 512)) >piece.bin ;;
            zeros) head -c $((count * CLUSTER)) /dev/zero >piece.bin ;;
            *)
                source=files/$file
                [[ $count == rest ]] && count=$(($(clusters "$source") - from))
                dd if="$source" of=piece.bin bs=$CLUSTER skip="$from" count="$count" status=none
                ;;
        esac
        # Files larger than the layout expects would overwrite the next piece.
        ((at >= end)) || fail "$file from cluster $from overlaps the piece before it at cluster $at"
        end=$((at + ($(size_of piece.bin) + CLUSTER - 1) / CLUSTER))
        dd if=piece.bin of="$1" bs=1 seek=$(($2 + at * CLUSTER)) conv=notrunc status=none
    done < <(layout)
}

# check_recovered LABEL: every whole file came back byte for byte; only the three are reassembled.
check_recovered() {
    local file found recovered
    for file in report.docx report.odt table.xlsx archive.zip between.jpg inside.jpg; do
        found=""
        for recovered in out/*; do
            cmp -s "$recovered" "files/$file" && found=$recovered
        done
        [[ -n $found ]] || { fail "$1: $file did not come back whole"; continue; }
        # Told by its content: a Word document, an OpenDocument text, a plain archive.
        expect_eq "$1: the extension of $file" "${file##*.}" "${found##*.}"
    done
    expect_eq "$1: reassembled in 2 pieces" 3 "$(grep -c 'reassembled from 2 pieces by content' out/recovery-report.csv)"
    expect_eq "$1: reassembled in 3 pieces" 1 "$(grep -c 'reassembled from 3 pieces by content' out/recovery-report.csv)"
    # The ZIP whose rest is gone: its first piece is not passed as a whole archive.
    for recovered in out/*.zip; do
        cmp -s "$recovered" files/archive.zip && continue
        cmp -s -n "$((6 * CLUSTER))" "$recovered" files/cut.zip && fail "$1: the cut ZIP is given as $recovered"
    done
}

# On a raw image without a file system.
random_bytes $((200 * CLUSTER)) 0 >raw.img
place raw.img 0
run_tessora --cli --image raw.img --out out --quiet
expect_eq "raw image: exit status" 0 "$STATUS"
check_recovered "raw image"

# On a FAT32 card of 4 KiB clusters whose FATs and root directory are gone: the clusters are the volume's.
rm -rf out
mkfs.fat -F 32 -S 512 -s 8 -C card.img $((300 * 1024)) >/dev/null
le() { od -An -t u"$2" -j "$1" -N "$2" card.img | tr -d ' '; }
reserved=$(le 14 2)
fats=$(le 16 1)
fat_sectors=$(le 36 4)
data=$(((reserved + fats * fat_sectors) * 512))
# The FATs and the root directory (cluster 2, the data area's first) wiped.
dd if=/dev/zero of=card.img bs=512 seek="$reserved" count=$((fats * fat_sectors + CLUSTER / 512)) conv=notrunc \
    status=none
# Cluster 10 of the layout is the volume's cluster 12.
place card.img $((data + 10 * CLUSTER))
run_tessora --cli --image card.img --out out --quiet
expect_eq "FAT32 card: exit status" 0 "$STATUS"
check_recovered "FAT32 card"

# On a FAT32 card written by mtools into free space left in pieces, whose FATs are then wiped and whose
# root directory is kept: the entries give the names and sizes, the content the pieces.
rm -rf out
require_tools mcopy mdel
export MTOOLS_SKIP_CHECK=1
mkfs.fat -F 32 -S 512 -s 8 -C named.img $((300 * 1024)) >/dev/null
random_bytes $((5 * CLUSTER)) 0 >hole1
random_bytes $((20 * CLUSTER)) 8192 >hole2
for f in hole1 files/between.jpg hole2 files/inside.jpg; do mcopy -i named.img "$f" ::; done
mdel -i named.img ::hole1 ::hole2
# No hint of the next free cluster in the FS information sector: mtools fills the free space from the start.
printf '\xff\xff\xff\xff\xff\xff\xff\xff' | dd of=named.img bs=1 seek=$((512 + 488)) conv=notrunc status=none
for f in report.docx archive.zip report.odt; do mcopy -i named.img "files/$f" ::; done
reserved=$(od -An -t u2 -j 14 -N 2 named.img | tr -d ' ')
fats=$(od -An -t u1 -j 16 -N 1 named.img | tr -d ' ')
fat_sectors=$(od -An -t u4 -j 36 -N 4 named.img | tr -d ' ')
dd if=/dev/zero of=named.img bs=512 seek="$reserved" count=$((fats * fat_sectors)) conv=notrunc status=none
run_tessora --cli --image named.img --out out --quiet
expect_eq "named card: exit status" 0 "$STATUS"
for f in report.docx archive.zip report.odt between.jpg inside.jpg; do
    cmp -s "out/$f" "files/$f" || fail "named card: $f did not come back whole under its name"
done
for f in report.docx archive.zip; do
    grep -q "^;$f;.*;2;original;.*reassembled from 2 pieces by content" out/recovery-report.csv ||
        fail "named card: $f is not reported reassembled from its 2 pieces"
done

finish

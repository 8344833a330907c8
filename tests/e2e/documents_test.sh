#!/usr/bin/env bash
# Puts real archives and documents made with Info-ZIP (a plain ZIP, a Word and an Excel document in
# Office Open XML, an OpenDocument text, an EPUB book) and TIFF images made by ImageMagick on a FAT32
# image, deletes some, recovers the image through the real executable, and checks that each comes
# back byte for byte with the extension and type label of its kind.
#
#   documents_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

convert=/usr/bin/convert
require_tools "$convert" zip mkfs.fat mcopy mdel
export MTOOLS_SKIP_CHECK=1

mkdir files parts
# The parts of a package, with the names their formats look for.
ooxml() { # ooxml ARCHIVE FOLDER
    local dir=parts/$2
    rm -rf "$dir" && mkdir -p "$dir/_rels" "$dir/$2"
    printf '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>' >"$dir/[Content_Types].xml"
    printf '<?xml version="1.0"?><Relationships/>' >"$dir/_rels/.rels"
    head -c 20000 /dev/urandom | base64 >"$dir/$2/document.xml"
    (cd "$dir" && zip -q -X -r "../../$1" "[Content_Types].xml" _rels "$2")
}
ooxml files/report.docx word
ooxml files/budget.xlsx xl
mimetype_package() { # mimetype_package ARCHIVE MIMETYPE
    local dir=parts/$(basename "$1")
    rm -rf "$dir" && mkdir -p "$dir/META-INF"
    printf '%s' "$2" >"$dir/mimetype"
    printf '<?xml version="1.0"?><container/>' >"$dir/META-INF/container.xml"
    head -c 30000 /dev/urandom | base64 >"$dir/content.xml"
    (cd "$dir" && zip -q -X0 "../../$1" mimetype && zip -q -X -r "../../$1" META-INF content.xml)
}
mimetype_package files/letter.odt application/vnd.oasis.opendocument.text
mimetype_package files/novel.epub application/epub+zip
for i in 1 2 3 4 5; do head -c $((i * 7000)) /dev/urandom >"parts/blob$i.bin"; done
(cd parts && zip -q -X ../files/archive.zip blob1.bin blob2.bin blob3.bin blob4.bin blob5.bin)
"$convert" -seed 8 -size 300x200 plasma:fractal files/scan.tif
"$convert" -seed 9 -size 200x300 plasma:fractal -endian MSB -compress lzw files/print.tif

mkfs.fat -F 32 -C -i 5eed0004 card.img 49152 >/dev/null
mmd -i card.img ::DOCS
for f in files/*; do mcopy -i card.img "$f" "::DOCS/$(basename "$f")"; done
mdel -i card.img ::DOCS/letter.odt ::DOCS/print.tif

export LANGUAGE=en
run_tessora --cli --image card.img --out out
expect_eq "exit status" 0 "$STATUS"

declare -A recovered_by_sum=()
while IFS= read -r -d '' f; do
    [[ $f == *.csv ]] && continue
    recovered_by_sum[$(sha256sum <"$f" | cut -d' ' -f1)]=${f#out/}
done < <(find out -type f -print0)
# file  expected-extension  expected-label  expected-detail (empty: not checked)
while read -r file ext label detail; do
    sum=$(sha256sum <"files/$file" | cut -d' ' -f1)
    name=${recovered_by_sum[$sum]:-}
    if [[ -z $name ]]; then
        fail "$file was not recovered byte for byte"
        continue
    fi
    expect_eq "extension of $file" "$ext" "${name##*.}"
    row=$(awk -F';' -v p="$name" '($1 == "" ? $2 : $1 "/" $2) == p' out/recovery-report.csv)
    expect_eq "type label of $file" "${label//_/ }" "$(cut -d';' -f3 <<<"$row")"
    [[ -z $detail ]] || expect_eq "detail of $file" "${detail//_/ }" "$(cut -d';' -f9 <<<"$row")"
done <<'TABLE'
report.docx docx Word_document
budget.xlsx xlsx Excel_spreadsheet
letter.odt odt OpenDocument_text
novel.epub epub EPUB_book
archive.zip zip ZIP_archive 5_items
scan.tif tif TIFF_image 300×200
print.tif tif TIFF_image 200×300
TABLE

export LANGUAGE=it
run_tessora --cli --image card.img
expect_eq "Italian exit status" 0 "$STATUS"
grep -q "^Libro EPUB: 1 file, " <<<"$OUTPUT" || fail "Italian EPUB summary missing"
grep -q $'\t5 elementi$' <<<"$OUTPUT" || fail "Italian ZIP detail missing"

finish

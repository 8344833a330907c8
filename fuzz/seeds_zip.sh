#!/usr/bin/env bash
# Writes a few small real ZIP-family archives into DIR as fuzzing seeds: deflated, stored, with data
# descriptors, from streamed input (ZIP64), an EPUB-like and an Office-like document, and one behind
# 512 bytes of other data so that the carver's second offset sees an archive.
# Usage: fuzz/seeds_zip.sh DIR      (needs Info-ZIP's zip; writes nothing without it)
set -euo pipefail
out="$(cd "$1" && pwd)"
command -v zip > /dev/null || { echo "seeds_zip.sh: zip not found, no seeds" >&2; exit 0; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
for i in 1 2 3; do seq 1 $((i * 40)) > "f$i.txt"; done
zip -q -X plain.zip f1.txt f2.txt f3.txt
zip -q -X -0 stored.zip f1.txt f2.txt
zip -q -X -fd descriptors.zip f1.txt f2.txt
cat f3.txt | zip -q -X streamed.zip -
zip -q -X -z commented.zip f1.txt <<< "archive comment"
mkdir -p book/META-INF book/OEBPS office/_rels office/word
printf 'application/epub+zip' > book/mimetype
echo '<container/>' > book/META-INF/container.xml
echo '<package/>' > book/OEBPS/content.opf
(cd book && zip -q -X0 ../book.epub mimetype && zip -q -rX9 ../book.epub META-INF OEBPS)
echo '<Types/>' > 'office/[Content_Types].xml'
echo '<Relationships/>' > office/_rels/.rels
echo '<w:document/>' > office/word/document.xml
(cd office && zip -q -rX - '[Content_Types].xml' _rels word | cat > ../document.docx)
cp plain.zip stored.zip descriptors.zip streamed.zip commented.zip book.epub document.docx "$out/"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat book.epub; } > "$out/at512.bin"

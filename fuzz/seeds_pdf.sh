#!/usr/bin/env bash
# Writes a few small PDF documents into DIR as fuzz seeds: two made by Ghostscript (plain and
# linearized, when it is installed), one with incremental updates, and one behind 512 bytes of
# other data so that the carver's second offset sees a document.
# Usage: fuzz/seeds_pdf.sh DIR
set -euo pipefail
out="${1:?usage: seeds_pdf.sh DIR}"
mkdir -p "$out"

page='/Helvetica findfont 12 scalefont setfont 72 720 moveto (Seed) show showpage'
if [ -x /usr/bin/gs ]; then
    /usr/bin/gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o "$out/plain.pdf" -c "$page" > /dev/null 2>&1 || true
    /usr/bin/gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dFastWebView=true -o "$out/linearized.pdf" \
        -c "$page $page" > /dev/null 2>&1 || true
fi

# Original section, an update with an object, an update with only a table, then unrelated bytes.
{
    printf '%%PDF-1.6\n%%\342\343\317\323\n'
    printf '1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n'
    printf '2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n'
    printf 'xref\n0 3\n0000000000 65535 f \n0000000015 00000 n \n0000000064 00000 n \n'
    printf 'trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n115\n%%%%EOF\n'
    printf '12 0 obj\n<< /Title (Updated) >>\nendobj\n'
    printf 'xref\n12 1\n0000000290 00000 n \ntrailer\n<< /Size 13 /Prev 115 >>\nstartxref\n330\n%%%%EOF\n'
    printf 'xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 13 /Prev 330 >>\nstartxref\n440\n%%%%EOF\r\n'
    printf 'JUNK\0\0\0\0'
} > "$out/incremental.pdf"

{ head -c 512 /dev/zero | tr '\0' 'z'; cat "$out/incremental.pdf"; } > "$out/at512.bin"

#!/usr/bin/env bash
# Writes a few small compound files into DIR, laid out here sector by sector (header, one FAT sector,
# one directory sector, data sectors), and a Word and an Excel file from LibreOffice when it is installed
# (their directories take two sectors).
# Usage: fuzz/seeds_ole.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }
zeros() { head -c "$1" /dev/zero; }
filler() { head -c "$1" /dev/zero | tr '\0' '\132'; }

# A directory entry: UTF-16LE name, padded to 64 bytes, its length, type, colour, the left and right
# sibling and child entry numbers, then zeros to 128 bytes.
entry() {
    local name="$1" type="$2" left="$3" right="$4" child="$5" i
    for ((i = 0; i < ${#name}; i++)); do printf '%s\0' "${name:i:1}"; done
    zeros $((64 - 2 * ${#name}))
    le16 $((2 * (${#name} + 1)))
    printf "\\x$(printf %02x "$type")"
    zeros 1
    le32 "$left"; le32 "$right"; le32 "$child"
    zeros 48
}

# compound SHIFT LAST_USED NAME... : FAT at sector 0, directory at sector 1, sectors 0..LAST_USED used.
compound() {
    local shift="$1" last="$2" ss=$((1 << $1)) i
    shift 2
    printf '\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1'; zeros 16
    le16 0x3e; le16 $([ "$shift" = 12 ] && echo 4 || echo 3); le16 0xfffe; le16 "$shift"; le16 6; zeros 6
    le32 $([ "$shift" = 12 ] && echo 1 || echo 0); le32 1; le32 1; le32 0; le32 4096
    le32 0xfffffffe; le32 0; le32 0xfffffffe; le32 0
    le32 0; for ((i = 1; i < 109; i++)); do le32 0xffffffff; done
    zeros $((ss - 512))
    # FAT: itself, the directory (one-sector chain), one data chain, free after it.
    le32 0xfffffffd; le32 0xfffffffe
    for ((i = 2; i <= last; i++)); do le32 $([ "$i" = "$last" ] && echo 0xfffffffe || echo $((i + 1))); done
    for ((i = last + 1; i < ss / 4; i++)); do le32 0xffffffff; done
    # Directory: the root storage, whose children are the later entries, each the right sibling of the one before.
    local count=0 none=0xffffffff
    for name in "$@"; do
        if [ $count = 0 ]; then
            entry "$name" 5 $none $none $([ $# -gt 1 ] && echo 1 || echo $none)
        else
            entry "$name" 2 $none $([ $((count + 1)) -lt $# ] && echo $((count + 1)) || echo $none) $none
        fi
        count=$((count + 1))
    done
    zeros $((ss - 128 * count))
    filler $(((last - 1) * ss))
}

compound 9 6 "Root Entry" "WordDocument" "1Table" "SummaryInformation" > "$dir/word.doc"
compound 9 4 "Root Entry" "__nameid_version1.0" "__substg1.0_0037001F" > "$dir/outlook.msg"
compound 12 3 "Root Entry" "Workbook" "SummaryInformation" > "$dir/excel4k.xls"
{ filler 512; cat "$dir/word.doc"; } > "$dir/at512.bin"

soffice=/usr/bin/soffice
if [ -x "$soffice" ]; then
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    printf 'A letter saved as a Word 97 document.\n' >"$work/letter.txt"
    printf 'month,total\nMay,12\n' >"$work/table.csv"
    for pair in "doc letter.txt" "xls table.csv"; do
        set -- $pair
        "$soffice" -env:UserInstallation="file://$work/profile" --headless --norestore --convert-to "$1" \
            --outdir "$dir" "$work/$2" >/dev/null 2>&1 || true
    done
fi

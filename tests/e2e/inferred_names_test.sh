#!/usr/bin/env bash
# A camera card (made with mkfs.fat and mtools) holding numbered photos DSC00001.JPG to DSC00008.JPG,
# written one after the other, each in one cluster. Three of them are deleted and their directory
# entries reused for other files, so only their content is left. The recovery must give those three
# the names their numbered neighbours imply, marked "inferred" in the report, and every photo must
# come back byte for byte.
#
#   inferred_names_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" mkfs.fat mmd mcopy mdel dd grep
export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

mkdir photos
for i in 1 2 3 4 5 6 7 8; do
    "$CONVERT" -seed "$i" -size 96x72 plasma:fractal -quality 80 -strip "photos/DSC0000$i.JPG"
done

# 8 KiB clusters: every photo fills exactly one, so numbers and clusters advance together.
image=card.img
mkfs.fat -F 12 -s 16 -C "$image" 8192 >/dev/null
mmd -i "$image" ::DCIM ::DCIM/100NIKON
for i in 1 2 3 4 5 6 7 8; do mcopy -i "$image" "photos/DSC0000$i.JPG" "::DCIM/100NIKON/DSC0000$i.JPG"; done
lost=(2 5 6)
for i in "${lost[@]}"; do mdel -i "$image" "::DCIM/100NIKON/DSC0000$i.JPG"; done
# Each deleted entry (first byte E5) becomes the entry of an empty text file: its name is gone.
for i in "${lost[@]}"; do
    at=$(grep -obUaP "\\xE5SC0000${i}JPG" "$image" | head -n 1 | cut -d: -f1)
    [[ -n $at ]] || { echo "FAIL: no deleted entry of DSC0000$i.JPG on the card" >&2; exit 1; }
    printf "NOTES%s  TXT\x20" "$i" | dd of="$image" bs=1 seek="$at" conv=notrunc status=none
    dd if=/dev/zero of="$image" bs=1 seek=$((at + 12)) count=20 conv=notrunc status=none
done

LANGUAGE=en run_tessora --cli --image "$image" --out out
expect_eq "exit status" 0 "$STATUS"
grep -q '^\[log\] Names inferred from file numbering: 3\.$' <<<"$OUTPUT" || fail "no log line for 3 inferred names"

report=out/recovery-report.csv
[[ -f $report ]] || { echo "FAIL: no report" >&2; exit 1; }
for i in 1 2 3 4 5 6 7 8; do
    name=DSC0000$i.JPG
    row=$(awk -F';' -v n="$name" '$2 == n' "$report")
    if [[ -z $row ]]; then
        fail "$name is not in the report"
        continue
    fi
    IFS=';' read -r folder _ _ _ _ _ source _ <<<"$row"
    if [[ " ${lost[*]} " == *" $i "* ]]; then
        expect_eq "name source of $name" inferred "$source"
        expect_eq "folder of $name" "" "$folder"
    else
        expect_eq "name source of $name" original "$source"
        expect_eq "folder of $name" DCIM/100NIKON "$folder"
    fi
    cmp -s "photos/$name" "out/${folder:+$folder/}$name" || fail "$name does not come back byte for byte"
done
expect_eq "files written" 8 "$(find out -type f ! -name recovery-report.csv ! -name recovery-log.txt ! -name report.xml | wc -l)"

finish

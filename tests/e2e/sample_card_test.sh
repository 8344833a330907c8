#!/usr/bin/env bash
# Recovers the sample FAT32 card through the real executable and checks that every photo put on
# the card, the deleted ones included, comes back byte for byte, with a matching listing and report,
# and that the image is left untouched.
#
#   sample_card_test.sh TESSORA_EXECUTABLE MAKE_SAMPLE_CARD_SCRIPT
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 TESSORA_EXECUTABLE MAKE_SAMPLE_CARD_SCRIPT" >&2
    exit 2
fi
MAKE_CARD=$(realpath "$2")

source "$(dirname "$0")/common.sh"

if ! bash "$MAKE_CARD" card; then
    echo "FAIL: $MAKE_CARD could not build the card image" >&2
    exit 1
fi
IMAGE=card/card.img

# Originals by checksum; every one must be recovered exactly once.
declare -A original_by_sum=()
for photo in card/originals/*.JPG; do
    original_by_sum[$(sha256sum <"$photo" | cut -d' ' -f1)]=$(basename "$photo")
done
N=${#original_by_sum[@]}
if ((N < 2)); then
    echo "FAIL: the card script made $N distinct photos" >&2
    exit 1
fi
total_bytes=$(cat card/originals/*.JPG | wc -c)
mapfile -t deleted_names <card/deleted.txt
image_sum_before=$(sha256sum <"$IMAGE")

# The total the summary shows, in decimal megabytes with at most one fraction digit.
expected_total=$(awk -v b="$total_bytes" 'BEGIN {
    if (b < 1e6 || b >= 1e9) { print "card total outside the MB range: " b; exit }
    s = sprintf("%.1f", b / 1e6); sub(/\.0$/, "", s); print s " MB" }')

# check_recovery OUT REPORT_NAME: the recovered files, and the report rows describing them.
check_recovery() {
    local out=$1 report=$2 path name sum

    local -A seen=()
    local jpg_count=0
    while IFS= read -r -d '' path; do
        case $path in
            "$out/$report") continue ;;
            "$out/report.xml") continue ;;
            "$out/recovery-log.txt" | "$out/registro-recupero.txt")
                # The run's log ends with its final line.
                [[ $(tail -n 1 "$path") == Extracted* || $(tail -n 1 "$path") == Estratti* ]] ||
                    fail "$out: the log does not end with the final line: $(tail -n 1 "$path")"
                continue ;;
            *.jpg | *.JPG) ;;
            *) fail "$out: unexpected file ${path#"$out"/}"; continue ;;
        esac
        jpg_count=$((jpg_count + 1))
        sum=$(sha256sum <"$path" | cut -d' ' -f1)
        if [[ -z ${original_by_sum[$sum]:-} ]]; then
            fail "$path matches no original photo (size $(stat -c %s "$path"))"
        elif [[ -n ${seen[$sum]:-} ]]; then
            fail "$path repeats ${seen[$sum]} (both are ${original_by_sum[$sum]})"
        else
            seen[$sum]=$path
        fi
    done < <(find "$out" -mindepth 1 -not -type d -print0)
    expect_eq "$out: recovered .jpg files" "$N" "$jpg_count"
    for sum in "${!original_by_sum[@]}"; do
        [[ -n ${seen[$sum]:-} ]] || fail "$out: original ${original_by_sum[$sum]} was not recovered byte-identical"
    done

    [[ -f $out/$report ]] || { fail "$out/$report is missing"; return; }
    local -a rows
    mapfile -t rows <"$out/$report"
    expect_eq "$out/$report: line count" "$((N + 1))" "${#rows[@]}"
    local row folder type size offset fragments rest file
    for row in "${rows[@]:1}"; do
        IFS=';' read -r folder name type size offset fragments rest <<<"$row"
        file=$out/${folder:+$folder/}$name
        if [[ ! -f $file ]]; then
            fail "$out/$report: row names $file, which does not exist: $row"
            continue
        fi
        expect_eq "$out/$report: size of $name" "$(stat -c %s "$file")" "$size"
        expect_eq "$out/$report: fragments of $name" 1 "$fragments"
        if [[ ! $offset =~ ^[0-9]+$ ]] || ((offset % 512 != 0)); then
            fail "$out/$report: offset of $name is not a sector boundary: [$offset]"
        elif ! cmp -s -n "$size" -i "$offset:0" "$IMAGE" "$file"; then
            fail "$out/$report: $name differs from the image's $size bytes at offset $offset"
        fi
    done
}

# ---- English run
LANGUAGE=en run_tessora --cli --image "$IMAGE" --out recovered/en
expect_eq "English run: exit status" 0 "$STATUS"
mapfile -t lines <<<"$OUTPUT"
expect_eq "English run: last line" "Extracted $N files to recovered/en" "${lines[-1]}"
grep -qxF "JPEG photo: $N files, $expected_total" <<<"$OUTPUT" ||
    fail "English run: no summary line \"JPEG photo: $N files, $expected_total\""
if grep -q '^Error' <<<"$OUTPUT"; then fail "English run printed an error"; fi

# Listing lines: name, size, @offset, name source, date, details; each must agree with its report row.
mapfile -t listing < <(grep -P '\t' <<<"$OUTPUT" || true)
expect_eq "English run: listing lines" "$N" "${#listing[@]}"
for line in "${listing[@]}"; do
    IFS=$'\t' read -r path size offset _ <<<"$line"
    folder="" name=$path
    if [[ $path == */* ]]; then folder=${path%/*} name=${path##*/}; fi
    if [[ ! $size =~ ^[0-9]+$ || ! $offset =~ ^@[0-9]+$ ]]; then
        fail "English run: malformed listing line: $line"
    elif ! grep -qE "^$folder;$name;JPEG photo;$size;${offset#@};" recovered/en/recovery-report.csv 2>/dev/null; then
        fail "English run: listing line has no matching report row: $line"
    fi
done

expect_eq "English report header" "folder;name;type;size_bytes;offset_bytes;fragments;name_source;original_date;details" \
    "$(head -n1 recovered/en/recovery-report.csv 2>/dev/null)"
check_recovery recovered/en recovery-report.csv
# Photos still listed in the card's directory come back under their own names and folder, with
# their modification time, and the report says the name is the original one.
for photo in card/originals/*.JPG; do
    base=$(basename "$photo")
    [[ " ${deleted_names[*]} " == *" $base "* ]] && continue
    if ! cmp -s "$photo" "recovered/en/DCIM/100CANON/$base"; then
        fail "English run: $base is not at DCIM/100CANON/$base byte for byte"
        continue
    fi
    grep -q "^DCIM/100CANON;$base;JPEG photo;[0-9]*;[0-9]*;1;original;[0-9-]* [0-9:]*;" recovered/en/recovery-report.csv ||
        fail "English run: report row of $base does not say original with a date"
done
if ((FAILURES == 0)); then
    echo "recovered all $N photos byte-identical, the deleted ${deleted_names[*]} included"
fi

# ---- Italian run
LANGUAGE=it run_tessora --cli --image "$IMAGE" --out recovered/it
expect_eq "Italian run: exit status" 0 "$STATUS"
mapfile -t lines <<<"$OUTPUT"
expect_eq "Italian run: last line" "Estratti $N file in recovered/it" "${lines[-1]}"
[[ ! -e recovered/it/recovery-report.csv ]] || fail "Italian run wrote the English report name"
check_recovery recovered/it rapporto-recupero.csv

expect_eq "image checksum after both runs" "$image_sum_before" "$(sha256sum <"$IMAGE")"

finish

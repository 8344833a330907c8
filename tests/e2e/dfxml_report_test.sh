#!/usr/bin/env bash
# The DFXML report (report.xml) beside the CSV report, on a FAT32 card made with mkfs.fat and mtools:
# a live photo with "&" and "'" in its long name, a deleted photo whose long name survives, and a photo
# stored in two pieces of its FAT chain. The report must be well-formed XML; read back with xmllint,
# every <fileobject> must name a file of the output folder with that file's size and SHA-256, and the
# bytes its byte runs point at on the card, read with dd, must be the file's bytes. A second run into
# the same folder leaves the first report alone; --hash-media gives the card's own SHA-256; an exFAT
# destination (FUSE, where neither an exclusive rename nor a link works) takes both reports too.
#
#   dfxml_report_test.sh TESSORA_EXECUTABLE
set -euo pipefail
source "$(dirname "$0")/common.sh"
require_tools mkfs.fat mcopy mdel mdir xmllint sha256sum dd cmp
[[ -x /usr/bin/convert ]] || { echo "SKIP: /usr/bin/convert is missing" >&2; exit "$SKIP_STATUS"; }
export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

# ---- The card: 512-byte clusters, filled up, then two holes with a kept file between them freed, so
# that C.JPG, copied last, goes into the first hole and on into the second.
/usr/bin/convert -seed 31 -size 320x240 plasma:fractal -quality 85 -strip "Tom & Jerry's.jpg"
/usr/bin/convert -seed 32 -size 300x200 plasma:fractal -quality 85 -strip "Deleted photo.jpg"
/usr/bin/convert -size 600x200 xc:red -size 600x200 xc:blue -append -quality 100 C.JPG
touch -d "2021-07-14 10:20:30 UTC" "Tom & Jerry's.jpg"
head -c 1024 /dev/zero >HOLE1.DAT
head -c 1024 /dev/zero >KEEP.DAT
head -c 65536 /dev/zero >HOLE2.DAT
mkfs.fat -F 32 -s 1 -C card.img 40960 >/dev/null
mcopy -m -i card.img "Tom & Jerry's.jpg" "Deleted photo.jpg" HOLE1.DAT KEEP.DAT HOLE2.DAT ::/
free=$(mdir -i card.img :: | awk '/bytes free/ { gsub(/[^0-9]/, ""); print }')
head -c "$free" /dev/zero >FILL.DAT
mcopy -i card.img FILL.DAT ::/
mdel -i card.img ::/HOLE1.DAT ::/HOLE2.DAT ::/FILL.DAT
mcopy -i card.img C.JPG ::/
mdel -i card.img "::/Deleted photo.jpg"
card_sum=$(sha256sum <card.img | cut -d' ' -f1)

# xp REPORT XPATH: what xmllint gives for XPATH in REPORT (empty when nothing matches).
xp() { xmllint --xpath "$2" "$1" 2>/dev/null || true; }
# The DFXML elements by their local names: the report's default namespace is DFXML's.
el() { echo "*[local-name()='$1']"; }
object_named() { echo "//$(el fileobject)[$(el filename)=\"$1\"]"; }
iso_date='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3})?[+-][0-9]{2}:[0-9]{2}$'

# check_report WHAT OUT REPORT: REPORT is well-formed, and each of its fileobjects is a file of OUT
# with its size, its SHA-256 and, run after run, the card's bytes; every file of OUT but the reports
# and the run's log is listed once.
check_report() {
    local what=$1 out=$2 report=$3
    if [[ ! -f $report ]]; then
        fail "$what: $report missing"
        return
    fi
    xmllint --noout "$report" || { fail "$what: $report is not well-formed XML"; return; }
    expect_eq "$what: program" Tessora "$(xp "$report" "string(//$(el creator)/$(el program))")"
    [[ $(xp "$report" "string(//$(el creator)/$(el version))") =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] ||
        fail "$what: no program version"
    local start end
    start=$(xp "$report" "string(//$(el execution_environment)/$(el start_time))")
    end=$(xp "$report" "string(//$(el execution_environment)/$(el end_time))")
    [[ $start =~ $iso_date ]] || fail "$what: start time [$start] is not ISO 8601 with an offset"
    [[ $end =~ $iso_date ]] || fail "$what: end time [$end] is not ISO 8601 with an offset"
    local source
    source=$(xp "$report" "string(//$(el source)/$(el image_filename))")
    [[ $source == card.img || $source == "$WORK/card.img" ]] || fail "$what: source [$source] is not the card"
    expect_eq "$what: source size" "$(stat -c %s card.img)" "$(xp "$report" "string(//$(el source)/$(el image_size))")"

    local count
    count=$(xp "$report" "count(//$(el fileobject))")
    local files
    files=$(find "$out" -type f ! -name 'recovery-report*.csv' ! -name 'report*.xml' ! -name 'recovery-log*.txt' | wc -l)
    expect_eq "$what: fileobjects" "$files" "$count"
    expect_eq "$what: fileobjects and CSV rows" "$(($(wc -l <"$out/recovery-report.csv") - 1))" "$count"
    local i j name file size sum runs img len at want_at
    for ((i = 1; i <= count; i++)); do
        local object="(//$(el fileobject))[$i]"
        name=$(xp "$report" "string($object/$(el filename))")
        file=$out/$name
        if [[ -z $name || ! -f $file ]]; then
            fail "$what: fileobject $i names [$name], which is not a file of $out"
            continue
        fi
        size=$(xp "$report" "string($object/$(el filesize))")
        expect_eq "$what: size of $name" "$(stat -c %s "$file")" "$size"
        sum=$(xp "$report" "string($object/$(el hashdigest)[@type='sha256'])")
        expect_eq "$what: SHA-256 of $name" "$(sha256sum <"$file" | cut -d' ' -f1)" "$sum"
        runs=$(xp "$report" "count($object/$(el byte_runs)/$(el byte_run))")
        : >runs.bin
        want_at=0
        for ((j = 1; j <= runs; j++)); do
            local run="$object/$(el byte_runs)/$(el byte_run)[$j]"
            at=$(xp "$report" "string($run/@file_offset)")
            img=$(xp "$report" "string($run/@img_offset)")
            len=$(xp "$report" "string($run/@len)")
            expect_eq "$what: file offset of run $j of $name" "$want_at" "$at"
            dd if=card.img iflag=skip_bytes,count_bytes skip="$img" count="$len" bs=64K status=none >>runs.bin
            want_at=$((want_at + len))
        done
        cmp -s runs.bin "$file" || fail "$what: the byte runs of $name are not its bytes on the card"
    done
}

# ---- The first run
LANGUAGE=en run_tessora --cli --image card.img --out out
expect_eq "first run: exit status" 0 "$STATUS"
[[ -f out/report.xml ]] || { fail "report.xml missing: the run does not write the DFXML report yet"; finish; }
check_report "first run" out out/report.xml

# The three photos, by name: allocation, date and pieces as the card has them.
tom=$(object_named "Tom & Jerry's.jpg")
expect_eq "live photo: alloc" 1 "$(xp out/report.xml "string($tom/$(el alloc))")"
expect_eq "live photo: unalloc" "" "$(xp out/report.xml "string($tom/$(el unalloc))")"
expect_eq "live photo: mtime" "2021-07-14T10:20:30+00:00" "$(xp out/report.xml "string($tom/$(el mtime))")"
expect_eq "live photo: name source" original "$(xp out/report.xml "string($tom/$(el name_source))")"
expect_eq "live photo: original name" "Tom & Jerry's.jpg" "$(xp out/report.xml "string($tom/$(el original_name))")"
cmp -s "Tom & Jerry's.jpg" "out/Tom & Jerry's.jpg" || fail "live photo: not recovered byte for byte"
deleted=$(object_named "Deleted photo.jpg")
expect_eq "deleted photo: unalloc" 1 "$(xp out/report.xml "string($deleted/$(el unalloc))")"
cmp -s "Deleted photo.jpg" "out/Deleted photo.jpg" || fail "deleted photo: not recovered byte for byte"
fragmented=$(object_named C.JPG)
expect_eq "fragmented photo: byte runs" 2 "$(xp out/report.xml "count($fragmented/$(el byte_runs)/$(el byte_run))")"
cmp -s C.JPG out/C.JPG || fail "fragmented photo: not recovered byte for byte"
expect_eq "no digest of the media unless asked" "" "$(xp out/report.xml "string(//$(el source)/$(el hashdigest))")"
first_report=$(sha256sum <out/report.xml)

# ---- A second run into the same folder: the first report stays, the second takes the next name.
LANGUAGE=en run_tessora --cli --image card.img --out out
expect_eq "second run: exit status" 0 "$STATUS"
expect_eq "second run: the first report" "$first_report" "$(sha256sum <out/report.xml)"
[[ -f out/report_2.xml ]] || fail "second run: report_2.xml missing"
xmllint --noout out/report_2.xml || fail "second run: report_2.xml is not well-formed XML"
expect_eq "second run: its files" "Tom & Jerry's_2.jpg" \
    "$(xp out/report_2.xml "string(//$(el fileobject)[$(el original_name)=\"Tom & Jerry's.jpg\"]/$(el filename))")"

# ---- With --hash-media the source carries the card's SHA-256.
LANGUAGE=en run_tessora --cli --image card.img --out hashed --hash-media
expect_eq "--hash-media: exit status" 0 "$STATUS"
check_report "--hash-media" hashed hashed/report.xml
expect_eq "--hash-media: the card's SHA-256" "$card_sum" \
    "$(xp hashed/report.xml "string(//$(el source)/$(el hashdigest)[@type='sha256'])")"
expect_eq "card unchanged" "$card_sum" "$(sha256sum <card.img | cut -d' ' -f1)"

# ---- An exFAT destination through the FUSE driver.
export PATH=$PATH:/sbin:/usr/sbin
if [[ $(id -u) -eq 0 ]] && command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null &&
    command -v losetup >/dev/null; then
    truncate -s 64M dest.img
    mkfs.exfat dest.img >/dev/null
    if mount_on_loop dest.img; then
        LANGUAGE=en run_tessora --cli --image card.img --out mnt/out
        expect_eq "exFAT destination, first run: exit status" 0 "$STATUS"
        check_report "exFAT destination" mnt/out mnt/out/report.xml
        first_report=$(sha256sum <mnt/out/report.xml)
        LANGUAGE=en run_tessora --cli --image card.img --out mnt/out
        expect_eq "exFAT destination, second run: exit status" 0 "$STATUS"
        expect_eq "exFAT destination: the first report" "$first_report" "$(sha256sum <mnt/out/report.xml)"
        [[ -f mnt/out/report_2.xml ]] || fail "exFAT destination: report_2.xml missing"
        xmllint --noout mnt/out/report_2.xml || fail "exFAT destination: report_2.xml is not well-formed XML"
        unmount_loop
    else
        echo "note: no exFAT destination could be mounted here; its checks were left out" >&2
    fi
else
    echo "note: an exFAT destination needs root and exfat-fuse; its checks were left out" >&2
fi

finish

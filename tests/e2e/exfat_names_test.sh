#!/usr/bin/env bash
# Recovers photos from an exFAT card formatted by mkfs.exfat and written through the exFAT FUSE driver
# on a loop device, and checks that every file comes back byte for byte under the name, folder and
# date the card's directories gave it: long and non-ASCII names, nested folders and deleted files
# included. The card is written in a zone one hour east of UTC and read in one nine hours east: the
# dates must be the moments the files were written, read through the UTC offset stored beside each
# one. Then the same card with its main boot sector wiped: the backup copy 12 sectors on places it.
#
# Needs root for the loop device; skipped when the system refuses it or the mount.
#
#   exfat_names_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
export PATH=$PATH:/sbin:/usr/sbin
require_tools "$CONVERT" mkfs.exfat mount.exfat-fuse losetup truncate dd
export LC_ALL=C.UTF-8 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: a loop device needs root" >&2
    exit "$SKIP_STATUS"
fi
WRITE_ZONE=XYZ-1 # UTC+01:00
READ_ZONE=JST-9  # UTC+09:00

# ---- The photos, each with its own size and modification time (even seconds: exFAT's stamp keeps
# 2 s, a 10 ms field the rest).
mkdir photos
make_photo() { # NAME SEED GEOMETRY DATE
    "$CONVERT" -seed "$2" -size "$3" plasma:fractal -quality 85 -strip "photos/$1.jpg"
    touch -d "$4 UTC" "photos/$1.jpg"
}
make_photo p1 31 320x240 "2021-07-14 10:20:30"
make_photo p2 32 300x200 "2020-01-02 03:04:06"
make_photo p3 33 400x300 "2019-08-15 18:30:00"
make_photo p4 34 240x180 "2022-12-31 23:59:58"
make_photo p5 35 280x210 "2018-05-06 07:08:10"
make_photo p6 36 360x270 "2017-03-04 05:06:08"
make_photo p7 37 200x150 "2016-02-03 04:05:06"

# Where each photo goes on the card; exFAT keeps the whole name of a deleted file.
#   photo|folder|name
card_layout=(
    "p1|DCIM/100CANON|IMG_0001.JPG"
    "p2|DCIM/100CANON|IMG_0002.JPG"
    "p3|Vacanze 2021|Spiaggia al tramonto.jpeg"
    "p4||photo.jpg"
    "p5||Deleted long name.jpg"
    "p6|Vacanze 2021/Agosto|Notte di San Lorenzo.JPG"
    "p7|Été à Zürich|Ça va très bien.jpg"
)
deleted_paths=("DCIM/100CANON/IMG_0002.JPG" "Deleted long name.jpg")

# ---- The card, written through the driver. The trap frees the mount and the loop device first.
LOOP=""
cleanup() {
    if mountpoint -q "$WORK/mnt" 2>/dev/null; then umount "$WORK/mnt" || true; fi
    if [[ -n $LOOP ]]; then losetup -d "$LOOP" || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

truncate -s 32M card.img
mkfs.exfat -c 4K card.img >/dev/null
mkdir mnt
LOOP=$(losetup -f --show card.img 2>/dev/null) || {
    echo "SKIP: no loop device" >&2
    exit "$SKIP_STATUS"
}
TZ=$WRITE_ZONE mount.exfat-fuse "$LOOP" mnt >/dev/null 2>&1 || {
    echo "SKIP: the FUSE mount was refused" >&2
    exit "$SKIP_STATUS"
}
mkdir -p mnt/DCIM/100CANON "mnt/Vacanze 2021/Agosto" "mnt/Été à Zürich"
for line in "${card_layout[@]}"; do
    IFS='|' read -r photo folder name <<<"$line"
    cp --preserve=timestamps "photos/$photo.jpg" "mnt/${folder:+$folder/}$name"
done
for path in "${deleted_paths[@]}"; do rm "mnt/$path"; done
umount mnt
losetup -d "$LOOP"
LOOP=""

sum_of() { sha256sum <"$1" | cut -d' ' -f1; }

# recover IMAGE OUT: runs the command line in English in the reading zone; OUTPUT holds what it printed.
recover() {
    TZ=$READ_ZONE LANGUAGE=en run_tessora --cli --image "$1" --out "$2"
    expect_eq "$1: exit status" 0 "$STATUS"
    if grep -q '^Error' <<<"$OUTPUT"; then fail "$1: the run printed an error"; fi
}

# check_recovery WHAT OUT: every photo of the layout comes back once, byte for byte, at OUT/folder/name,
# with its date in the report (in the reading zone) and as the file's modification time; nothing else.
check_recovery() {
    local what=$1 out=$2 report=$2/recovery-report.csv
    [[ -f $report ]] || { fail "$what: no report"; return; }
    local -A row_by_sum=()
    local row folder name type size offset fragments source date rest file
    while IFS= read -r row; do
        IFS=';' read -r folder name type size offset fragments source date rest <<<"$row"
        file=$out/${folder:+$folder/}$name
        if [[ -f $file ]]; then row_by_sum[$(sum_of "$file")]=$row; else fail "$what: $file is missing"; fi
    done < <(tail -n +2 "$report")
    expect_eq "$what: report rows" "${#card_layout[@]}" "$(($(wc -l <"$report") - 1))"
    expect_eq "$what: files written" "${#card_layout[@]}" "$(find "$out" -type f ! -name recovery-report.csv ! -name recovery-log.txt ! -name report.xml | wc -l)"

    local line photo want_folder want_name epoch
    for line in "${card_layout[@]}"; do
        IFS='|' read -r photo want_folder want_name <<<"$line"
        row=${row_by_sum[$(sum_of "photos/$photo.jpg")]:-}
        if [[ -z $row ]]; then
            fail "$what: $photo ($want_folder/$want_name) was not recovered byte for byte"
            continue
        fi
        IFS=';' read -r folder name type size offset fragments source date rest <<<"$row"
        epoch=$(stat -c %Y "photos/$photo.jpg")
        expect_eq "$what: folder of $photo" "$want_folder" "$folder"
        expect_eq "$what: name of $photo" "$want_name" "$name"
        expect_eq "$what: name source of $photo" original "$source"
        expect_eq "$what: report date of $photo" "$(TZ=$READ_ZONE date -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" "$date"
        expect_eq "$what: modification time of $photo" "$epoch" "$(stat -c %Y "$out/${folder:+$folder/}$name")"
    done
}

image_sum=$(sum_of card.img)
recover card.img out
check_recovery "exFAT card" out
volume=$(grep -m1 '^\[log\] exFAT volume rebuilt: ' <<<"$OUTPUT" || true)
expect_eq "exFAT card: volume" "[log] exFAT volume rebuilt: data from sector 4096, 4 KiB clusters." "$volume"
grep -qxF "[log] Original names recovered from the exFAT directory: ${#card_layout[@]}." <<<"$OUTPUT" ||
    fail "exFAT card: no line for ${#card_layout[@]} original names"
if grep -q 'main boot sector' <<<"$OUTPUT"; then fail "exFAT card: the backup boot sector line appeared"; fi
expect_eq "exFAT card: image checksum" "$image_sum" "$(sum_of card.img)"

# ---- The main boot sector wiped: the backup boot region starts 12 sectors on.
cp card.img wiped.img
dd if=/dev/zero of=wiped.img bs=512 count=1 conv=notrunc status=none
recover wiped.img out-wiped
check_recovery "wiped boot sector" out-wiped
expect_eq "wiped boot sector: volume" "$volume" "$(grep -m1 '^\[log\] exFAT volume rebuilt: ' <<<"$OUTPUT" || true)"
grep -qxF "[log] The main boot sector of the exFAT volume (sector 0) is damaged: that is why the system cannot open it. Using the backup copy." <<<"$OUTPUT" ||
    fail "wiped boot sector: no backup boot sector line"

finish

#!/usr/bin/env bash
# Recovers photos from FAT12, FAT16 and FAT32 card images made with mkfs.fat and mtools, and checks
# that every file comes back byte for byte under the name, folder and date the card's directories
# gave it: long names, nested folders, lower-case 8.3 names and deleted files included. Then the
# same on a reformatted card (the directories that survive still name their files), on a card whose
# main boot sector is wiped (the FAT32 backup copy must be used, and the log must say so), on FAT12
# and FAT16 cards without their only boot sector (the folders must stay whole), and on a card whose
# directory entries were patched to name a folder ".." and a file "..": nothing may be written
# outside the output folder.
#
#   fat_names_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" mkfs.fat mmd mcopy mdel dd
# Dates on the card are local times: pin the zone for mtools and for the recovery alike.
export TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

# ---- The photos, each with its own size and modification time (even seconds: FAT keeps 2 s).
mkdir photos
make_photo() {  # NAME SEED GEOMETRY DATE
    "$CONVERT" -seed "$2" -size "$3" plasma:fractal -quality 85 -strip "photos/$1.jpg"
    touch -d "$4 UTC" "photos/$1.jpg"
}
make_photo p1 21 320x240 "2021-07-14 10:20:30"
make_photo p2 22 300x200 "2020-01-02 03:04:06"
make_photo p3 23 400x300 "2019-08-15 18:30:00"
make_photo p4 24 240x180 "2022-12-31 23:59:58"
make_photo p5 25 280x210 "2018-05-06 07:08:10"
make_photo p6 26 360x270 "2017-03-04 05:06:08"
make_photo p7 27 200x150 "2016-02-03 04:05:06"
make_photo p8 28 260x190 "2015-01-02 03:04:04"

# Where each photo goes on a card, and the folder and name it must come back with. Deleted 8.3
# entries lose their first letter, which their numbered neighbours give back (a name marked "!" is
# inferred); deleted long names survive in their long-name entries.
#   photo|card path|recovered folder|recovered name
card_layout=(
    "p1|DCIM/100CANON/IMG_0001.JPG|DCIM/100CANON|IMG_0001.JPG"
    "p2|DCIM/100CANON/IMG_0002.JPG|DCIM/100CANON|!IMG_0002.JPG"
    "p3|Vacanze 2021/Spiaggia al tramonto.jpeg|Vacanze 2021|Spiaggia al tramonto.jpeg"
    "p4|photo.jpg||photo.jpg"
    "p5|Deleted long name.jpg||Deleted long name.jpg"
    "p6|Vacanze 2021/Agosto/Notte di San Lorenzo.JPG|Vacanze 2021/Agosto|Notte di San Lorenzo.JPG"
)
deleted_paths=("DCIM/100CANON/IMG_0002.JPG" "Deleted long name.jpg")

# make_card IMAGE KIB MKFS_OPTIONS...: formats a new image and copies the layout's photos with their times.
make_card() {
    local image=$1 kib=$2 line photo path
    shift 2
    mkfs.fat "$@" -C "$image" "$kib" >/dev/null
    mmd -i "$image" ::DCIM ::DCIM/100CANON "::Vacanze 2021" "::Vacanze 2021/Agosto"
    for line in "${card_layout[@]}"; do
        IFS='|' read -r photo path _ <<<"$line"
        mcopy -m -i "$image" "photos/$photo.jpg" "::$path"
    done
    for path in "${deleted_paths[@]}"; do mdel -i "$image" "::$path"; done
}

sum_of() { sha256sum <"$1" | cut -d' ' -f1; }
epoch_of() { date -u -d "$1" +%s; }
photo_date() { date -u -r "photos/$1.jpg" '+%Y-%m-%d %H:%M:%S'; }

# recover IMAGE OUT: runs the command line in English; OUTPUT holds what it printed.
recover() {
    LANGUAGE=en run_tessora --cli --image "$1" --out "$2"
    expect_eq "$1: exit status" 0 "$STATUS"
    if grep -q '^Error' <<<"$OUTPUT"; then fail "$1: the run printed an error"; fi
}

# check_recovery WHAT OUT EXPECTED...: every expected "photo|folder|name" line must be recovered
# exactly once, byte for byte, at OUT/folder/name, with the photo's date as the report's date and
# as the file's modification time. A name of "*" stands for a generated name (no date). Nothing else
# may be recovered. A name of "?" accepts any name the directory gave (checked by the caller).
check_recovery() {
    local what=$1 out=$2
    shift 2
    local report=$out/recovery-report.csv
    [[ -f $report ]] || { fail "$what: no report"; return; }

    # The report's rows by the checksum of the file they describe.
    local -A row_by_sum=()
    local row folder name type size offset fragments source date rest file sum
    local rows=0
    while IFS= read -r row; do
        rows=$((rows + 1))
        IFS=';' read -r folder name type size offset fragments source date rest <<<"$row"
        file=$out/${folder:+$folder/}$name
        if [[ ! -f $file ]]; then
            fail "$what: the report names $file, which does not exist"
            continue
        fi
        row_by_sum[$(sum_of "$file")]=$row
    done < <(tail -n +2 "$report")
    expect_eq "$what: report rows" "$#" "$rows"
    expect_eq "$what: files written" "$#" "$(find "$out" -type f ! -name recovery-report.csv ! -name recovery-log.txt ! -name report.xml | wc -l)"

    local line photo want_folder want_name want_date
    for line in "$@"; do
        IFS='|' read -r photo want_folder want_name <<<"$line"
        sum=$(sum_of "photos/$photo.jpg")
        row=${row_by_sum[$sum]:-}
        if [[ -z $row ]]; then
            fail "$what: $photo ($want_folder/$want_name) was not recovered byte for byte"
            continue
        fi
        IFS=';' read -r folder name type size offset fragments source date rest <<<"$row"
        file=$out/${folder:+$folder/}$name
        expect_eq "$what: folder of $photo" "$want_folder" "$folder"
        expect_eq "$what: size of $photo" "$(stat -c %s "photos/$photo.jpg")" "$size"
        if [[ $want_name == "?" ]]; then
            expect_eq "$what: name source of $photo" original "$source"
        elif [[ $want_name == "*" ]]; then
            [[ $name =~ ^recovered_[0-9]{5}\.jpg$ ]] || fail "$what: $photo should have a generated name, got [$name]"
            expect_eq "$what: name source of $photo" generated "$source"
            expect_eq "$what: date of $photo" "" "$date"
        else
            local want_source=original
            if [[ $want_name == !* ]]; then
                want_name=${want_name#!}
                want_source=inferred
            fi
            expect_eq "$what: name of $photo" "$want_name" "$name"
            expect_eq "$what: name source of $photo" "$want_source" "$source"
            want_date=$(photo_date "$photo")
            expect_eq "$what: report date of $photo" "$want_date" "$date"
            expect_eq "$what: modification time of $file" "$(epoch_of "$want_date")" "$(stat -c %Y "$file")"
        fi
    done
}

# The expected lines of the plain layout.
expected_layout() {
    local line photo folder name
    for line in "${card_layout[@]}"; do
        IFS='|' read -r photo _ folder name <<<"$line"
        echo "$photo|$folder|$name"
    done
}
mapfile -t layout_expected < <(expected_layout)

volume_line() { grep -m1 '^\[log\] FAT volume rebuilt: ' <<<"$OUTPUT" || true; }

# ---- FAT12, FAT16 and FAT32
make_card fat12.img 4096 -F 12 -i 0000f012
make_card fat16.img 32768 -F 16 -s 8 -i 0000f016
make_card fat32.img 49152 -F 32 -i 0000f032
for bits in 12 16 32; do
    image=fat$bits.img
    image_sum=$(sum_of "$image")
    recover "$image" "out$bits"
    check_recovery "FAT$bits" "out$bits" "${layout_expected[@]}"
    grep -qxF "[log] Original names recovered from the FAT directory: ${#layout_expected[@]}." <<<"$OUTPUT" ||
        fail "FAT$bits: no line for ${#layout_expected[@]} original names"
    if grep -q 'main boot sector' <<<"$OUTPUT"; then fail "FAT$bits: the backup boot sector line appeared"; fi
    expect_eq "FAT$bits: image checksum" "$image_sum" "$(sum_of "$image")"
done
intact_volume=$(volume_line)
[[ -n $intact_volume ]] || fail "FAT32: no volume line"

# ---- The FAT32 card formatted again over its old content: the root directory is emptied, the
# folders below it survive in their clusters. Files listed in the root lose their names; DCIM and
# "Vacanze 2021" were listed in the root, so their subfolders become the top of the path.
cp fat32.img reformatted.img
mkfs.fat -F 32 -i 0bad0032 reformatted.img >/dev/null
recover reformatted.img out-reformatted
expect_eq "reformatted card: volume" "$intact_volume" "$(volume_line)"
check_recovery "reformatted card" out-reformatted \
    "p1|100CANON|IMG_0001.JPG" \
    "p2|100CANON|!IMG_0002.JPG" \
    "p3||Spiaggia al tramonto.jpeg" \
    "p4||*" \
    "p5||*" \
    "p6|Agosto|Notte di San Lorenzo.JPG"

# ---- The FAT32 card with its main boot sector wiped: only the backup at sector 6 describes it.
cp fat32.img wiped.img
dd if=/dev/zero of=wiped.img bs=512 count=1 conv=notrunc status=none
recover wiped.img out-wiped
expect_eq "wiped boot sector: volume" "$intact_volume" "$(volume_line)"
grep -qxF "[log] The main boot sector of the FAT volume (sector 0) is damaged: that is why the system cannot open it. Using the backup copy." <<<"$OUTPUT" ||
    fail "wiped boot sector: no backup boot sector line"
check_recovery "wiped boot sector" out-wiped "${layout_expected[@]}"

# ---- FAT12 and FAT16 cards with their only boot sector wiped: the volume is placed by its files.
# Their root directory has an area of its own before the data, so cluster 2 is DCIM, the first
# folder made, which must stay in the path.
for bits in 12 16; do
    cp "fat$bits.img" "noboot$bits.img"
    dd if=/dev/zero of="noboot$bits.img" bs=512 count=1 conv=notrunc status=none
    recover "noboot$bits.img" "out-noboot$bits"
    [[ -n $(volume_line) ]] || fail "FAT$bits without boot sector: no volume line"
    check_recovery "FAT$bits without boot sector" "out-noboot$bits" "${layout_expected[@]}"
done

# ---- A hostile card: long-name entries patched to name the folder ".." and, inside it, the file "..".
mkfs.fat -F 16 -C -i 0000bad1 hostile.img 16384 >/dev/null
mmd -i hostile.img ::EvilDirName
mcopy -m -i hostile.img photos/p7.jpg ::EvilDirName/EvilFileName
mcopy -m -i hostile.img photos/p8.jpg ::EvilDirName/IMG_0008.JPG
# patch_long_name TEXT: the long-name entry holding TEXT (UTF-16) now says ".." and ends there.
patch_long_name() {
    local pattern="" i offsets
    for ((i = 0; i < 5; i++)); do pattern+="${1:i:1}"'\x00'; done
    mapfile -t offsets < <(grep -obUaP "$pattern" hostile.img | cut -d: -f1)
    if ((${#offsets[@]} != 1)); then
        fail "hostile card: expected one long-name entry for $1, found ${#offsets[@]}"
        return
    fi
    # Characters 1-3 of the entry: ".", ".", end of name.
    printf '.\0.\0\0\0' | dd of=hostile.img bs=1 seek="${offsets[0]}" conv=notrunc status=none
}
patch_long_name EvilDirName
patch_long_name EvilFileName
mdir_listing=$(mdir -i hostile.img -/ :: 2>&1 || true)
grep -q '^EVILDI~1 *<DIR> .* \.\.$' <<<"$mdir_listing" || fail "hostile card: the patch did not make a folder named '..'"

mkdir -p jail
# The listings stay in variables: a list file written into $WORK may or may not list itself.
files_before=$(find "$WORK" -type f | sort)
recover hostile.img jail/out
files_after=$(find "$WORK" -type f | sort)
# The folder ".." adds no component, and the file ".." is written under a safe name inside the output.
check_recovery "hostile card" jail/out "p8||IMG_0008.JPG" "p7||?"
hostile_name=$(awk -F';' -v s="$(stat -c %s photos/p7.jpg)" 'NR > 1 && $4 == s { print $2 }' jail/out/recovery-report.csv)
case $hostile_name in
    "" | . | .. | */*) fail "hostile card: the file named '..' was written as [$hostile_name]" ;;
esac
[[ -f jail/out/$hostile_name ]] || fail "hostile card: the file named '..' is not in the output folder"
expect_eq "hostile card: entries of the jail" "out" "$(ls -A jail)"
new_files=$(comm -13 <(printf '%s\n' "$files_before") <(printf '%s\n' "$files_after"))
outside=$(grep -v "^$WORK/jail/out/" <<<"$new_files" || true)
[[ -z $outside ]] || fail "hostile card: files written outside the output folder: $outside"
expect_eq "hostile card: files written" 3 "$(grep -vcE '/(recovery-log\.txt|report\.xml)$' <<<"$new_files")"

finish

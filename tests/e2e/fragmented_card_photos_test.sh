#!/usr/bin/env bash
# Forty camera-like photos in two to four pieces each, on a raw image and on FAT32 cards of 4, 16 and 32 KiB
# clusters whose FATs and root directory were wiped (boot sector kept, data area off the media's 4 KiB grid).
# The photos are written by FFmpeg and ImageMagick (0.3 to 3 MB, some progressive, some with restart
# markers, most with an EXIF block and thumbnail from exiftool), cut at cluster boundaries inside their scan
# data, with random bytes, zeros or whole photos between the pieces; the layout is the same on every run.
# At least 39 of the 40 come back byte for byte, every whole photo between them too, and no other photo
# comes back claiming to be whole: whatever is not a source photo says it is truncated or to be checked,
# and none is rebuilt from pieces of several photos. Prints the photos rebuilt and the time of each run.
#
#   fragmented_card_photos_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" ffmpeg exiftool mkfs.fat openssl dd cmp head tail stat grep md5sum od cut tr
export LANGUAGE=en TZ=UTC LC_ALL=C MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
PHOTOS=40
BETWEEN=12

mkdir files
# The thumbnail cameras store in their EXIF block.
"$CONVERT" -size 160x120 gradient:navy-orange files/thumb.jpg
for ((i = 0; i < PHOTOS; i++)); do
    photo=files/photo$i.jpg
    width=$((1024 + 80 * (i % 13)))
    height=$((width * 3 / 4))
    if ((i % 2 == 0)); then
        # Noise over a test pattern, as a sensor gives it; every fourth with restart markers (slices).
        slices=()
        ((i % 4 == 2)) && slices=(-slices $((4 + i % 5)))
        ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=${width}x${height},noise=alls=$((14 + i % 9)):allf=t" \
            -frames:v 1 "${slices[@]}" -pix_fmt yuvj420p -q:v $((2 + i % 3)) "$photo"
    else
        options=(-seed "$i" -size "$((width / 2))x$((height / 2))" plasma: -resize 200% +noise Gaussian
            -quality $((80 + i % 15)))
        ((i % 3 == 0)) && options+=(-interlace JPEG)
        ((i % 5 == 1)) && options+=(-sampling-factor 1x1)
        "$CONVERT" "${options[@]}" "$photo"
    fi
    if ((i % 3 != 2)); then
        exiftool -q -q -overwrite_original -Make="Maker$((i % 4))" -Model="Camera $i" \
            "-ThumbnailImage<=files/thumb.jpg" "$photo"
    fi
done
for ((b = 0; b < BETWEEN; b++)); do
    "$CONVERT" -seed $((500 + b)) -size "$((160 + 16 * b))x$((120 + 12 * b))" plasma: +noise Random \
        files/between$b.jpg
done

size_of() { stat -c %s "$1"; }
sizes=$(stat -c %s files/photo*.jpg | sort -n)
echo "photos: $PHOTOS of $(head -n 1 <<<"$sizes") to $(tail -n 1 <<<"$sizes") bytes," \
    "$(grep -l $'\xff\xc2' files/photo*.jpg | wc -l) progressive, $(grep -l $'\xff\xdd' files/photo*.jpg | wc -l) with restart markers"
# The same random bytes on every run (AES-CTR over zeros), so that the card is the same every time.
head -c $((4 * 1024 * 1024)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:camera-photos >noise.bin
NOISE_AT=0
noise() {
    dd if=noise.bin iflag=skip_bytes,count_bytes skip="$NOISE_AT" count="$1" status=none >>"$LAYOUT"
    NOISE_AT=$(((NOISE_AT + $1) % (2 * 1024 * 1024)))
}
zeros() { head -c "$1" /dev/zero >>"$LAYOUT"; }
# Random bytes up to the next cluster boundary of the layout.
align() {
    local size pad
    size=$(size_of "$LAYOUT")
    pad=$(((CLUSTER - size % CLUSTER) % CLUSTER))
    ((pad == 0)) || noise "$pad"
}
# Where the photo's last SOS segment begins (an EXIF thumbnail holds one of its own before it).
scan_of() { grep -obUaP '\xff\xda' "$1" | tail -n 1 | cut -d: -f1; }

# layout FILE CLUSTER: the photos in pieces at boundaries of CLUSTER, as a file system of that cluster
# size would store them from the layout's start. The pieces' cut points come from a fixed seed.
layout() {
    LAYOUT=$1
    CLUSTER=$2
    RANDOM=7
    NOISE_AT=0
    : >"$LAYOUT"
    noise $((2 * CLUSTER))
    local i k pieces size first last cut previous next filler b=0
    for ((i = 0; i < PHOTOS; i++)); do
        photo=files/photo$i.jpg
        size=$(size_of "$photo")
        pieces=$((2 + i % 3))
        first=$(($(scan_of "$photo") / CLUSTER + 1))  # the first cluster boundary inside the scan data
        last=$((size / CLUSTER - 1))                  # the last piece keeps at least one cluster's bytes
        previous=0
        for ((k = 1; k <= pieces; k++)); do
            if ((k < pieces)); then
                # Evenly spread cuts, each moved by up to a cluster either way.
                cut=$((first + (last - first) * (k - 1) / (pieces - 1) + RANDOM % 3 - 1))
                ((cut >= first)) || cut=$first
                ((cut > previous / CLUSTER)) || cut=$((previous / CLUSTER + 1))
                next=$((cut * CLUSTER))
            else
                next=$size
            fi
            dd if="$photo" iflag=skip_bytes,count_bytes skip="$previous" count=$((next - previous)) status=none \
                >>"$LAYOUT"
            previous=$next
            ((k < pieces)) || break
            filler=$(((i + k) % 3))
            if ((filler == 0)); then
                noise $(((1 + RANDOM % 6) * CLUSTER))
            elif ((filler == 1)); then
                zeros $(((1 + RANDOM % 6) * CLUSTER))
            else
                cat "files/between$((b % BETWEEN)).jpg" >>"$LAYOUT"
                b=$((b + 1))
                align
                noise "$CLUSTER"
            fi
        done
        align
    done
    noise $((4 * CLUSTER))
}

# check NAME: the photos recovered into out-NAME against the sources; prints the figures.
check() {
    local name=$1 out=out-$1 sum found identical=0 path folder file details
    declare -A sources=()
    for file in files/photo*.jpg files/between*.jpg; do
        sum=$(md5sum <"$file" | cut -d' ' -f1)
        sources[$sum]=$file
    done
    declare -A back=()
    while IFS=';' read -r folder file _ _ _ _ _ _ details; do
        [[ $file == *.jpg ]] || continue
        path=$out/$folder/$file
        [[ -f $path ]] || path=$out/$file
        [[ -f $path ]] || { fail "$name: $file listed in the report is not written"; continue; }
        sum=$(md5sum <"$path" | cut -d' ' -f1)
        if [[ -n ${sources[$sum]:-} ]]; then
            back[${sources[$sum]}]=1
        elif [[ $details == *reassembled* ]]; then
            fail "$name: $file is rebuilt from pieces of several photos ($details)"
        elif [[ $details != *truncated* && $details != *"check it"* && $details != *partly* ]]; then
            fail "$name: $file holds bytes of no source photo yet claims to be whole ($details)"
        fi
    done < <(tail -n +2 "$out/recovery-report.csv")
    for ((i = 0; i < PHOTOS; i++)); do
        [[ -n ${back[files/photo$i.jpg]:-} ]] && identical=$((identical + 1))
    done
    for ((b = 0; b < BETWEEN; b++)); do
        [[ -n ${back[files/between$b.jpg]:-} ]] || fail "$name: between$b.jpg, whole between the pieces, did not come back"
    done
    echo "$name: $identical of $PHOTOS photos in pieces identical"
    ((identical >= PHOTOS - 1)) || fail "$name: only $identical of $PHOTOS photos came back whole"
}

# A raw image of 4 KiB clusters from the media's start.
layout raw.img 4096
started=$(date +%s%N)
run_tessora --cli --image raw.img --out out-raw --quiet
echo "raw: $(size_of raw.img) bytes recovered in $((($(date +%s%N) - started) / 1000000)) ms"
expect_eq "raw: exit status" 0 "$STATUS"
check raw
rm -rf raw.img out-raw

# fat_card NAME SECTORS_PER_CLUSTER: a FAT32 card whose data area lies off the media's 4 KiB grid (33
# reserved sectors, no alignment of the structures), the photos laid out from cluster 3 on; the FATs and
# the root directory (cluster 2) are wiped, the boot sector is kept. Scanned and checked as NAME.
fat_card() {
    local name=$1 cluster=$(($2 * 512)) data_bytes reserved fats fat_sectors data_start started
    layout "$name.data" "$cluster"
    data_bytes=$(size_of "$name.data")
    mkfs.fat -F 32 -S 512 -s "$2" -R 33 -a -C "$name.img" $(((data_bytes + 64 * cluster + 16 * 1024 * 1024) / 1024)) \
        >/dev/null 2>&1
    le() { od -An -t u"$2" -j "$1" -N "$2" "$name.img" | tr -d ' '; }
    reserved=$(le 14 2)
    fats=$(le 16 1)
    fat_sectors=$(le 36 4)
    data_start=$(((reserved + fats * fat_sectors) * 512))
    ((data_start % 4096 != 0)) || fail "$name: the data area lies on the 4 KiB grid: the test would not tell"
    dd if=/dev/zero of="$name.img" bs=512 seek="$reserved" count=$((fats * fat_sectors)) conv=notrunc status=none
    dd if=/dev/zero of="$name.img" bs=1 seek="$data_start" count="$cluster" oflag=seek_bytes conv=notrunc \
        status=none
    dd if="$name.data" of="$name.img" bs=1M seek=$((data_start + cluster)) oflag=seek_bytes conv=notrunc status=none
    rm "$name.data"
    started=$(date +%s%N)
    run_tessora --cli --image "$name.img" --out "out-$name" --quiet
    echo "$name: $(size_of "$name.img") bytes recovered in $((($(date +%s%N) - started) / 1000000)) ms"
    expect_eq "$name: exit status" 0 "$STATUS"
    check "$name"
    rm -rf "$name.img" "out-$name"
}
fat_card fat32-4k 8
fat_card fat32-16k 32
fat_card fat32-32k 64

finish

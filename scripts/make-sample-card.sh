#!/usr/bin/env bash
# Builds a small FAT32 memory-card image with real camera-like JPEG photos, some of them deleted.
#
#   scripts/make-sample-card.sh OUTDIR
#
# Writes OUTDIR/card.img and OUTDIR/originals/IMG_000N.JPG (every photo put on the card, the
# deleted ones included), and OUTDIR/deleted.txt naming the deleted ones. Deleted FAT
# files keep their data clusters, so content carving must still find them. The contents of
# OUTDIR made by an earlier run are replaced. The output is byte-reproducible: fixed seeds,
# fixed volume id, fixed file times.
set -euo pipefail

die() {
    echo "make-sample-card: $*" >&2
    exit 1
}

[[ $# -eq 1 && -n $1 ]] || die "usage: $0 OUTDIR"
out=$1

CONVERT=/usr/bin/convert
for tool in "$CONVERT" exiftool mkfs.fat mmd mcopy mdel touch; do
    command -v "$tool" >/dev/null 2>&1 || die "required tool '$tool' not found (needs imagemagick, exiftool, dosfstools, mtools)"
done

export TZ=UTC LC_ALL=C
export SOURCE_DATE_EPOCH=1686736800  # 2023-06-14 10:00:00 UTC
export MTOOLS_SKIP_CHECK=1
# One thread keeps ImageMagick's output independent of the machine.
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

readonly card_kib=49152  # 48 MiB: room enough for FAT32 with one-sector clusters
readonly volume_id=7e550a01
readonly label=TESSORA
readonly folder=DCIM/100CANON

# seed, geometry, quality, camera make, camera model, time of day
photos=(
    "11 640x480   90 Canon      Canon_EOS_550D       09:12:01"
    "12 800x600   92 Canon      Canon_EOS_550D       09:14:37"
    "13 1024x768  88 NIKON      NIKON_D3100          10:02:15"
    "14 1280x960  94 Canon      Canon_EOS_550D       11:45:09"
    "15 1200x1600 90 FUJIFILM   X-T20                12:30:44"
    "16 1600x1200 95 Canon      Canon_EOS_550D       13:05:58"
)
# Card names of the photos deleted after copying.
deleted=(IMG_0002.JPG IMG_0005.JPG)

mkdir -p "$out"
rm -rf "$out/originals" "$out/card.img" "$out/deleted.txt"
mkdir -p "$out/originals"
img=$out/card.img

n=0
names=()
for line in "${photos[@]}"; do
    read -r seed geometry quality make model clock <<<"$line"
    n=$((n + 1))
    name=$(printf 'IMG_%04d.JPG' "$n")
    file=$out/originals/$name
    "$CONVERT" -seed "$seed" -size "$geometry" plasma:fractal -blur 0x1 \
        -sampling-factor 2x2 -quality "$quality" -strip "$file"
    exiftool -q -overwrite_original \
        -Make="$make" -Model="${model//_/ }" \
        -DateTimeOriginal="2023:06:14 $clock" -CreateDate="2023:06:14 $clock" \
        -Orientation#=1 "$file"
    touch -d "2023-06-14 $clock UTC" "$file"
    names+=("$name")
done

# --invariant fixes the times and random fields; the -i after it sets the volume id.
mkfs.fat -F 32 -C -n "$label" --invariant -i "$volume_id" "$img" "$card_kib" >/dev/null
mmd -i "$img" ::DCIM "::$folder"
for name in "${names[@]}"; do
    mcopy -m -i "$img" "$out/originals/$name" "::$folder/$name"
done
for name in "${deleted[@]}"; do
    mdel -i "$img" "::$folder/$name"
done
printf '%s\n' "${deleted[@]}" >"$out/deleted.txt"

largest=$(du -b "$out"/originals/*.JPG | sort -n | tail -1 | cut -f1)
echo "Made $img ($((card_kib / 1024)) MiB FAT32, label $label): ${#names[@]} JPEG photos in $folder," \
    "${#deleted[@]} of them deleted (${deleted[*]}); largest $largest bytes; originals in $out/originals"

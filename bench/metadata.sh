#!/usr/bin/env bash
# Times the file-system metadata passes against the content scan of the same card.
# Usage: bench/metadata.sh [image-path]   (default /tmp/tessora-metadata.img; PHOTOS sets the number of
# photos, default 20000)
# The card is a FAT32 image made once with mkfs.fat and mtools: PHOTOS camera photos DSC00001.JPG ...
# (one JPEG from /usr/bin/convert, each made a size of its own), 1,000 to a folder DCIM/100NIKON ...,
# every tenth one deleted: as many directory entries as files. It is reused while IMAGE.photos holds
# the same count. Prints the median of 3 runs of the content scan and of the passes after it (metadata
# passes and naming) and their ratio; exits 1 when the passes take more than 20% of the content scan.
set -euo pipefail
export LC_ALL=C MTOOLS_SKIP_CHECK=1

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
image="${1:-/tmp/tessora-metadata.img}"
photos="${PHOTOS:-20000}"
runs=3
per_folder=1000

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTESSORA_BENCH=ON -DTESSORA_TESTS=OFF -DTESSORA_ENGINE_ONLY=ON > /dev/null
ninja -C "$build" -j2 scan_bench > /dev/null
bench="$build/bench/scan_bench"

if [ ! -f "$image" ] || [ "$(cat "$image.photos" 2>/dev/null)" != "$photos" ]; then
    echo "making $image ($photos photos)"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    /usr/bin/convert -size 160x120 plasma: -quality 85 "$work/base.jpg"
    mkdir "$work/photos"
    "$bench" photos "$work/photos" "$photos" "$work/base.jpg"
    kib=$(( $(du -sk "$work/photos" | cut -f1) * 5 / 4 + 65536 ))
    rm -f "$image"
    mkfs.fat -F 32 -s 8 -C "$image" "$kib" > /dev/null
    mmd -i "$image" ::DCIM
    deleted=()
    for (( first = 1, folder = 100; first <= photos; first += per_folder, folder++ )); do
        names=()
        for (( i = first; i < first + per_folder && i <= photos; i++ )); do
            names+=("$work/photos/$(printf 'DSC%05d.JPG' "$i")")
            (( i % 10 == 0 )) && deleted+=("::DCIM/${folder}NIKON/$(printf 'DSC%05d.JPG' "$i")")
        done
        mmd -i "$image" "::DCIM/${folder}NIKON"
        mcopy -i "$image" "${names[@]}" "::DCIM/${folder}NIKON/"
    done
    [ ${#deleted[@]} -eq 0 ] || mdel -i "$image" "${deleted[@]}"
    echo "$photos" > "$image.photos"
fi

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
median() { sort -g | sed -n "$(( (runs + 1) / 2 ))p"; }

cat "$image" > /dev/null
content=()
passes=()
for _ in $(seq $runs); do
    "$bench" scan "$image" > "$build/metadata.out"
    content+=("$(awk '$1 == "content_seconds" { print $2 }' "$build/metadata.out")")
    passes+=("$(awk '$1 == "passes_seconds" { print $2 }' "$build/metadata.out")")
done
content_median=$(printf '%s\n' "${content[@]}" | median)
passes_median=$(printf '%s\n' "${passes[@]}" | median)
ratio=$(calc "100 * $passes_median / $content_median")

printf 'image           %s (%s photos, %s bytes)\n' "$image" "$photos" "$(stat -c %s "$image")"
grep '^log: ' "$build/metadata.out" | sed 's/^log: /log             /'
printf 'files found     %s\n' "$(awk '$1 == "files_found" { print $2 }' "$build/metadata.out")"
printf 'content runs    %s\n' "$(printf '%.3f ' "${content[@]}")"
printf 'passes runs     %s\n' "$(printf '%.3f ' "${passes[@]}")"
printf 'content median  %.3f s\n' "$content_median"
printf 'passes median   %.3f s (%.1f%% of the content scan)\n' "$passes_median" "$ratio"
awk "BEGIN { exit !($ratio > 20) }" && { echo "FAIL: the passes take more than 20% of the content scan"; exit 1; }
exit 0

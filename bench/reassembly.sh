#!/usr/bin/env bash
# Times the whole scan of a card without a FAT whose photos lie in pieces (the reassembly pass included)
# against the same scan without the reassembly pass, and both against `cat` of the image.
# Usage: bench/reassembly.sh [image-path]   (default /tmp/tessora-reassembly.img, 4 GiB; REASSEMBLY_BYTES sets
#        its size, FRAGMENTED and WHOLE the number of photos in pieces and whole, default 200 and 300)
# The image is made once and reused while its size and its layout (IMAGE.layout) are there; the photos are
# kept in IMAGE.photos/ and made again only when some are missing.
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
image="${1:-/tmp/tessora-reassembly.img}"
bytes="${REASSEMBLY_BYTES:-4294967296}"
fragmented="${FRAGMENTED:-200}"
whole="${WHOLE:-300}"
photos="$image.photos"
runs="${RUNS:-3}"
jobs="${JOBS:-6}"
convert=/usr/bin/convert
[ -x "$convert" ] || convert="$(command -v convert)"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTESSORA_BENCH=ON -DTESSORA_TESTS=OFF -DTESSORA_ENGINE_ONLY=ON > /dev/null
ninja -C "$build" -j4 reassembly_bench > /dev/null
bench="$build/bench/reassembly_bench"

# One camera-like photo, numbered $1 in $2: noise over a plasma (about what a sensor gives), 0.5 to 4 MB,
# every fifth progressive, every seventh with restart markers, every third with an EXIF thumbnail.
make_photo() {
    local i=$1 dir=$2 convert=$3
    local sizes=(1600x1200 2048x1536 2400x1600 3264x2448 3000x2000)
    local noises=(0.4 0.3 0.4 0.25 0.3)
    local colors=(wheat-navy tan-darkgreen skyblue-brown orange-purple gray-olive white-firebrick)
    local k=$((i * 7 % 5)) quality=$((86 + i % 9))
    local options=()
    [ $((i % 5)) = 1 ] && options+=(-interlace JPEG)
    [ $((i % 7)) = 3 ] && options+=(-define "jpeg:restart-interval=$((4 + i % 13))")
    [ $((i % 2)) = 0 ] && options+=(-sampling-factor 2x1)
    local out="$dir/IMG_$(printf %04d "$i").JPG"
    for _ in 1 2 3 4 5; do
        "$convert" -seed "$i" -size "${sizes[$k]}" "plasma:${colors[$((i % 6))]}" -attenuate "${noises[$k]}" \
            +noise Gaussian \( +clone -resize 160x120 -quality 80 -write "$dir/thumb_$i.jpg" +delete \) \
            -quality "$quality" "${options[@]}" "$out.tmp.jpg"
        local size
        size=$(stat -c %s "$out.tmp.jpg")
        if [ "$size" -gt 4000000 ]; then quality=$((quality - 6));
        elif [ "$size" -lt 500000 ]; then quality=$((quality + 4)); [ $quality -gt 98 ] && break;
        else break; fi
    done
    mv "$out.tmp.jpg" "$out"
}
export -f make_photo

count=$((fragmented + whole))
if [ "$(ls "$photos" 2> /dev/null | grep -c '^IMG_.*\.JPG$')" != "$count" ]; then
    echo "making $count photos in $photos"
    rm -rf "$photos"
    mkdir -p "$photos"
    seq "$count" | xargs -P "$jobs" -I{} bash -c 'make_photo "$@"' _ {} "$photos" "$convert"
    # EXIF as a camera writes it; a thumbnail in every third.
    exiftool -q -overwrite_original -Make=BenchCam -Model=R200 "-DateTimeOriginal=2026:07:14 10:30:00" \
        "$photos"/IMG_*.JPG
    for i in $(seq 3 3 "$count"); do
        printf -- '-overwrite_original\n-ThumbnailImage<=%s/thumb_%s.jpg\n%s/IMG_%04d.JPG\n-execute\n' \
            "$photos" "$i" "$photos" "$i"
    done > "$photos/thumbs.args"
    exiftool -q -@ "$photos/thumbs.args" > /dev/null
    rm -f "$photos"/thumb_*.jpg "$photos/thumbs.args"
    rm -f "$image.layout"
fi

if [ ! -f "$image" ] || [ ! -f "$image.layout" ] || [ "$(stat -c %s "$image")" != "$bytes" ]; then
    echo "making $image ($bytes bytes)"
    rm -f "$image.layout"
    # Pseudo-random bytes, the same on every run: AES-CTR over zeros (openssl fails when head stops reading).
    { openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 0 < /dev/zero 2> /dev/null || true; } |
        head -c "$bytes" > "$image"
    [ "$(stat -c %s "$image")" = "$bytes" ] || { echo "FAIL: could not write $image"; exit 2; }
    "$bench" make "$image" "$fragmented" "$photos"/IMG_*.JPG > "$build/reassembly-make.out"
    tail -1 "$build/reassembly-make.out"
fi

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
median() { sort -g | sed -n "$(( (runs + 1) / 2 ))p"; }
field() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

echo "warming up (cat $image)"
cat "$image" > /dev/null

cat_times=()
for _ in $(seq "$runs"); do
    t0=$(now); cat "$image" > /dev/null; t1=$(now)
    cat_times+=("$(calc "$t1 - $t0")")
done

# The program's own time of the scan (without the check of the photos that follows it), and its peak RSS.
declare -A times peaks
for mode in plain full; do
    list=()
    peak=0
    for _ in $(seq "$runs"); do
        /usr/bin/time -v -o "$build/reassembly-$mode.time" "$bench" scan "$mode" "$image" > "$build/reassembly-$mode.out"
        list+=("$(field scan_seconds "$build/reassembly-$mode.out")")
        rss=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$build/reassembly-$mode.time")
        [ "$rss" -gt "$peak" ] && peak=$rss
    done
    times[$mode]="${list[*]}"
    peaks[$mode]=$peak
done

cat_median=$(printf '%s\n' "${cat_times[@]}" | median)
plain_median=$(printf '%s\n' ${times[plain]} | median)
full_median=$(printf '%s\n' ${times[full]} | median)
full_out="$build/reassembly-full.out"
plain_out="$build/reassembly-plain.out"

printf 'image            %s (%s bytes, %s photos in pieces, %s whole)\n' "$image" "$bytes" "$fragmented" "$whole"
printf 'cat   runs       %s\n' "$(printf '%.3f ' "${cat_times[@]}")"
printf 'plain runs       %s\n' "$(printf '%.3f ' ${times[plain]})"
printf 'full  runs       %s\n' "$(printf '%.3f ' ${times[full]})"
printf 'cat   median     %.3f s (%.0f MiB/s)\n' "$cat_median" "$(calc "$bytes / 1048576 / $cat_median")"
printf 'plain median     %.3f s (last run: content scan %.3f s)\n' "$plain_median" "$(field content_seconds "$plain_out")"
printf 'full  median     %.3f s (last run: content scan %.3f s, the passes after it %.3f s)\n' "$full_median" \
    "$(field content_seconds "$full_out")" "$(field passes_seconds "$full_out")"
printf 'ratio plain/cat  %.2f\n' "$(calc "$plain_median / $cat_median")"
printf 'ratio full/cat   %.2f\n' "$(calc "$full_median / $cat_median")"
printf 'ratio full/plain %.2f   (goal: 3 or below)\n' "$(calc "$full_median / $plain_median")"
printf 'rebuilt          %s of %s photos in pieces byte for byte (%s)\n' "$(field rebuilt_identical "$full_out")" \
    "$fragmented" "$(field rebuilt_by_pieces "$full_out")"
printf 'wrong            %s photos given pieces whose bytes differ\n' "$(field rebuilt_wrong "$full_out")"
printf 'whole photos     %s of %s intact (plain scan %s)\n' "$(field whole_identical "$full_out")" "$whole" \
    "$(field whole_identical "$plain_out")"
printf 'files found      %s (plain scan %s)\n' "$(field files_found "$full_out")" "$(field files_found "$plain_out")"
printf 'files digest     %s (plain scan %s)\n' "$(field files_digest "$full_out")" "$(field files_digest "$plain_out")"
printf 'peak RSS         full %s KiB, plain %s KiB\n' "${peaks[full]}" "${peaks[plain]}"
if [ "${WALK:-0}" = 1 ]; then
    "$bench" walk "$photos"/IMG_*.JPG | sed 's/^/walker           /'
    "$bench" owned "$image" | sed 's/^/owned ranges     /'
fi
if awk "BEGIN { exit !($full_median > 3 * $plain_median) }"; then
    echo "FAIL: the scan with the reassembly takes more than 3 times the scan without it"
    exit 1
fi

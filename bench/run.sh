#!/usr/bin/env bash
# Times a full content scan against `cat` of the same image file.
# Usage: bench/run.sh [image-path]     (default /tmp/tessora-bench.img; BENCH_BYTES sets its size, default 1 GiB;
#        BENCH_MOOVLESS=1 plants a video without its index first, so the scan probes for detached indexes)
# The image is made once (pseudo-random data with real JPEGs planted at sector boundaries) and reused
# while its size and its list of planted files (IMAGE.planted) are there.
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
image="${1:-/tmp/tessora-bench.img}"
bytes="${BENCH_BYTES:-1073741824}"
moovless="${BENCH_MOOVLESS:-0}"
runs=3
convert=/usr/bin/convert

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTESSORA_BENCH=ON -DTESSORA_TESTS=OFF -DTESSORA_ENGINE_ONLY=ON > /dev/null
ninja -C "$build" -j2 scan_bench > /dev/null
bench="$build/bench/scan_bench"

if [ ! -f "$image" ] || [ ! -f "$image.planted" ] || [ "$(stat -c %s "$image")" != "$bytes" ]; then
    echo "making $image ($bytes bytes)"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    "$convert" -size 640x480 plasma: -quality 90 "$work/plasma.jpg"
    "$convert" -size 3000x2000 plasma: -quality 95 "$work/large.jpg"
    "$convert" -size 1024x768 gradient:navy-orange -interlace JPEG "$work/progressive.jpg"
    "$convert" -size 800x600 plasma: -define jpeg:restart-interval=4 "$work/restart.jpg"
    "$convert" -size 1600x1200 plasma: "$work/exif.jpg"
    if command -v exiftool > /dev/null; then
        "$convert" "$work/exif.jpg" -resize 160x120 "$work/thumb.jpg"
        exiftool -q -overwrite_original -Make=BenchCam -Model=B1 "-ThumbnailImage<=$work/thumb.jpg" "$work/exif.jpg"
    fi
    videos=()
    if [ "$moovless" = 1 ]; then
        # An MP4 whose index ("moov", written last) is cut off: ftyp, free and mdat remain.
        ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p \
            "$work/whole.mp4"
        moov=$(grep -obUaP 'moov' "$work/whole.mp4" | tail -1 | cut -d: -f1)
        head -c $((moov - 4)) "$work/whole.mp4" > "$work/noindex.mp4"
        videos=("$work/noindex.mp4")
    fi
    "$bench" make "$image" "$bytes" "${videos[@]}" "$work"/plasma.jpg "$work"/large.jpg "$work"/progressive.jpg \
        "$work"/restart.jpg "$work"/exif.jpg
fi
planted=$(wc -l < "$image.planted")

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
median() { sort -g | sed -n "$(( (runs + 1) / 2 ))p"; }

echo "warming up (cat $image)"
cat "$image" > /dev/null

cat_times=()
for _ in $(seq $runs); do
    t0=$(now); cat "$image" > /dev/null; t1=$(now)
    cat_times+=("$(calc "$t1 - $t0")")
done

scan_times=()
for _ in $(seq $runs); do
    t0=$(now)
    if ! "$bench" scan "$image" > "$build/scan.out"; then
        cat "$build/scan.out"
        echo "FAIL: the scan did not find exactly the $planted planted files"
        exit 1
    fi
    t1=$(now)
    scan_times+=("$(calc "$t1 - $t0")")
done

cat_median=$(printf '%s\n' "${cat_times[@]}" | median)
scan_median=$(printf '%s\n' "${scan_times[@]}" | median)
field() { awk -v k="$1" '$1 == k { print $2 }' "$build/scan.out"; }

printf 'image          %s (%s bytes, %s planted files)\n' "$image" "$bytes" "$planted"
printf 'cat  runs      %s\n' "$(printf '%.3f ' "${cat_times[@]}")"
printf 'scan runs      %s\n' "$(printf '%.3f ' "${scan_times[@]}")"
printf 'cat  median    %.3f s (%.0f MiB/s)\n' "$cat_median" "$(calc "$bytes / 1048576 / $cat_median")"
printf 'scan median    %.3f s (%.0f MiB/s)\n' "$scan_median" "$(calc "$bytes / 1048576 / $scan_median")"
printf 'ratio scan/cat %.2f\n' "$(calc "$scan_median / $cat_median")"
printf 'files found    %s (planted found %s)\n' "$(field files_found)" "$(field planted_found)"
printf 'peak RSS       %s KiB\n' "$(field peak_rss_kib)"

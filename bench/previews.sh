#!/usr/bin/env bash
# Times previews on one core, each file taken as a found file read through the block reader, median of 7
# runs: a 24-megapixel JPEG (target: 150 ms or less), a 27-megapixel progressive JPEG, a 12-megapixel HEIC
# as phones write it, with a 320-pixel thumbnail (target: 500 ms or less), the same HEIC without one, whose
# photo is decoded, and a frame of a 1080p H.264 MP4. Exits 1 when a preview is missing or a target is
# missed (by the processor time, which a busy machine does not inflate).
# Usage: bench/previews.sh      (files are made once in /tmp/tessora-bench-previews; BENCH_BUILD names
#                               another build folder than build-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
work=/tmp/tessora-bench-previews
mkdir -p "$work"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTESSORA_BENCH=ON -DTESSORA_TESTS=OFF -DTESSORA_ENGINE_ONLY=ON -DTESSORA_PREVIEWS=ON > /dev/null
ninja -C "$build" -j2 preview_bench > /dev/null
bench="$build/bench/preview_bench"

if [ ! -f "$work/24mp.jpg" ]; then
    /usr/bin/convert -size 1500x1000 plasma: -resize 6000x4000! -attenuate 0.3 +noise Gaussian -quality 92 \
        "$work/24mp.jpg"
fi
if [ ! -f "$work/27mp-progressive.jpg" ]; then
    /usr/bin/convert "$work/24mp.jpg" -resize 6364x4243! -interlace JPEG -quality 92 "$work/27mp-progressive.jpg"
fi
if [ ! -f "$work/12mp-thumbnail.heic" ] || [ ! -f "$work/12mp.heic" ]; then
    /usr/bin/convert "$work/24mp.jpg" -resize 4032x3024! -quality 92 "$work/12mp.jpg"
    heif-enc -q 50 -t 320 -o "$work/12mp-thumbnail.heic" "$work/12mp.jpg" > /dev/null
    heif-enc -q 50 -o "$work/12mp.heic" "$work/12mp.jpg" > /dev/null
fi
if [ ! -f "$work/1080p.mp4" ]; then
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -c:v libx264 \
        -pix_fmt yuv420p "$work/1080p.mp4"
fi

status=0
# run FILE EXT [TARGET_MS]: one line of figures; a missed target fails the script.
run() {
    local line median
    if ! line=$(taskset -c 0 "$bench" "$work/$1" "$2"); then
        status=1
        return
    fi
    median=$(sed -n 's/.* \([0-9.]*\) ms processor.*/\1/p' <<< "$line")
    if [ -n "${3:-}" ]; then
        if awk -v m="$median" -v t="$3" 'BEGIN { exit !(m > t) }'; then
            line+="  MISSED target $3 ms"
            status=1
        else
            line+="  (target $3 ms)"
        fi
    fi
    echo "$line"
}
run 24mp.jpg jpg 150
run 27mp-progressive.jpg jpg
run 12mp-thumbnail.heic heic 500
run 12mp.heic heic
run 1080p.mp4 mp4
exit "$status"

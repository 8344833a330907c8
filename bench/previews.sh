#!/usr/bin/env bash
# Times previews on one core: a 24-megapixel JPEG (target: 150 ms or less) and a frame of a 1080p
# H.264 MP4, each a found file read through the block reader, median of 7 runs.
# Usage: bench/previews.sh      (files are made once in /tmp/tessora-bench-previews)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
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
if [ ! -f "$work/1080p.mp4" ]; then
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -c:v libx264 \
        -pix_fmt yuv420p "$work/1080p.mp4"
fi

status=0
taskset -c 0 "$bench" "$work/24mp.jpg" jpg || status=1
taskset -c 0 "$bench" "$work/1080p.mp4" mp4 || status=1
exit "$status"

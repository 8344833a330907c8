#!/usr/bin/env bash
# Times the JPEG entropy walk (bench/jpeg_walk_bench) on a 24-megapixel baseline photo and the same photo
# progressive, as ImageMagick writes them: megabytes per second, best of 5 walks each. Every photo carved in
# one piece is walked once by the reassembly pass, so this is what that check costs per byte of photos.
# Exits 1 when a photo does not walk to its end.
# Usage: bench/jpeg_walk.sh   (files made once in /tmp/tessora-bench-jpeg-walk; BENCH_BUILD names another
#                             build folder than build-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD:-$root/build-bench}"
work=/tmp/tessora-bench-jpeg-walk
mkdir -p "$work"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTESSORA_BENCH=ON -DTESSORA_TESTS=OFF -DTESSORA_ENGINE_ONLY=ON > /dev/null
ninja -C "$build" -j2 jpeg_walk_bench > /dev/null

if [ ! -f "$work/24mp.jpg" ]; then
    /usr/bin/convert -size 1500x1000 plasma: -resize 6000x4000! -attenuate 0.3 +noise Gaussian -quality 92 \
        "$work/24mp.jpg"
fi
if [ ! -f "$work/24mp-progressive.jpg" ]; then
    /usr/bin/convert "$work/24mp.jpg" -interlace JPEG "$work/24mp-progressive.jpg"
fi
"$build/bench/jpeg_walk_bench" "$work/24mp.jpg" "$work/24mp-progressive.jpg"

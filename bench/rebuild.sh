#!/usr/bin/env bash
# Times MP4Rebuilder::rebuild over a fragmented video of 1 GiB.
# Usage: bench/rebuild.sh [image-path]     (default /tmp/tessora-rebuild-bench.img; REBUILD_BYTES sets the
#        video's size, default 1 GiB)
# The image is made once by rebuild_bench and reused while its size matches.
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
image="${1:-/tmp/tessora-rebuild-bench.img}"
bytes="${REBUILD_BYTES:-1073741824}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTESSORA_BENCH=ON -DTESSORA_TESTS=OFF -DTESSORA_ENGINE_ONLY=ON > /dev/null
ninja -C "$build" -j2 rebuild_bench > "$build/rebuild_bench.log" || { cat "$build/rebuild_bench.log"; exit 1; }
"$build/bench/rebuild_bench" "$image" "$bytes"

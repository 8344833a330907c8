#!/usr/bin/env bash
# Times the window's file table over 100,000 records: a filter, search keystrokes, sorts and a check-all,
# in the model and in the shown window (off screen), with the resident size; targets 100 ms per operation
# and 200 MB.
# Usage: bench/table.sh [count]     (a Release build of the desktop layers in build-bench-app)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench-app"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTESSORA_BENCH=ON -DTESSORA_TESTS=OFF > /dev/null
ninja -C "$build" -j4 table_bench > /dev/null
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/bench/table_bench" "${1:-100000}"

#!/usr/bin/env bash
# Writes small motion-JPEG AVI files into DIR as seeds for fuzz_avi_preview: one made as a file and
# one written to a pipe (its sizes stay 0xFFFFFFFF).
set -euo pipefail
dir="${1:?usage: seeds_avi_preview.sh DIR}"
mkdir -p "$dir"
if command -v ffmpeg > /dev/null; then
    ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=32x24:rate=5 -t 1 -c:v mjpeg -q:v 31 "$dir/small.avi"
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=32x24:rate=5 -t 1 -c:v mjpeg -q:v 31 -f avi pipe:1 \
        > "$dir/streamed.avi"
fi

#!/usr/bin/env bash
# Writes a few small RIFF files into DIR as seeds for fuzz_riff: an AVI, a WAV, a WebP, a WAV behind
# 512 bytes of other data (so the carver's second offset sees a file), an AVI with an AVIX extension
# part, a WAV whose header was never finalised and an AVI written to a pipe.
set -euo pipefail
dir="${1:?usage: seeds_riff.sh DIR}"
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if command -v ffmpeg > /dev/null; then
    ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=32x24:rate=5 -t 1 -c:v mjpeg -q:v 31 "$dir/small.avi"
    ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=sample_rate=8000 -t 0.1 "$dir/tone.wav"
    { head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/tone.wav"; } > "$dir/at512.bin"
    # An AVIX part right after the AVI: "RIFF", size, "AVIX", an empty movi list.
    { cat "$dir/small.avi"; printf 'RIFF\x10\x00\x00\x00AVIXLIST\x04\x00\x00\x00movi'; } > "$dir/avix.bin"
    # The recorder never wrote the size back: riffSize 0.
    { printf 'RIFF\x00\x00\x00\x00'; tail -c +9 "$dir/tone.wav"; } > "$dir/unfinalized.bin"
    # Written to a pipe: the sizes stay 0xFFFFFFFF.
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=32x24:rate=5 -t 1 -c:v mjpeg -q:v 31 -f avi pipe:1 \
        > "$dir/streamed.avi"
fi
if [ -x /usr/bin/convert ]; then
    /usr/bin/convert -size 16x12 plasma: "$dir/plasma.webp" || true
fi

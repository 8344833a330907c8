#!/usr/bin/env bash
# Writes a few small Ogg files into DIR as seeds for fuzz_ogg: Vorbis, Opus, FLAC in Ogg, Theora, and one behind
# 512 bytes of other data.
set -euo pipefail
dir="${1:?usage: seeds_ogg.sh DIR}"
mkdir -p "$dir"
command -v ffmpeg > /dev/null || exit 0
tone() { ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=0.5:sample_rate=$1" "${@:2}"; }
tone 8000 -c:a libvorbis "$dir/vorbis.ogg"
tone 48000 -c:a libopus -b:a 8k "$dir/opus.opus"
tone 8000 -c:a flac -f ogg "$dir/flac.ogg"
ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x24:rate=5 -t 1 -c:v libtheora "$dir/theora.ogv"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/opus.opus"; } > "$dir/at512.bin"

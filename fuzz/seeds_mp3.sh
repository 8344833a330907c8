#!/usr/bin/env bash
# Writes a few small real MPEG audio files into the directory given: Layer III with and without tags,
# at MPEG-1, MPEG-2 and MPEG-2.5 sample rates, one behind 512 bytes of other data, and a Layer II file.
set -euo pipefail
out="$1"
mkdir -p "$out"
command -v ffmpeg > /dev/null || exit 0
tone() { ffmpeg -v error -y -f lavfi -i "sine=frequency=440:duration=$1" "${@:2}"; }
tone 1 -c:a libmp3lame -b:a 64k -id3v2_version 0 "$out/plain.mp3"
tone 1 -c:a libmp3lame -b:a 32k -id3v2_version 3 -write_id3v1 1 -metadata title=Seed "$out/tags.mp3"
tone 1 -c:a libmp3lame -q:a 6 -write_xing 0 "$out/vbr.mp3"
tone 2 -c:a libmp3lame -ar 22050 -b:a 32k "$out/mpeg2.mp3"
tone 2 -c:a libmp3lame -ar 8000 -b:a 8k "$out/mpeg25.mp3"
tone 1 -c:a mp2 -b:a 64k -f mp2 "$out/layer2.mp2"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$out/plain.mp3"; } > "$out/at512.bin"

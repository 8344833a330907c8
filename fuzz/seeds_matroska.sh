#!/usr/bin/env bash
# Writes small Matroska and WebM files into DIR as seeds for fuzz_matroska: an MKV with a Segment of known
# size, a WebM written to a pipe (Segment of unknown size), sound alone, and an MKV behind 512 bytes of
# other data so that the carver's second offset sees a file.
set -euo pipefail
dir="${1:?usage: seeds_matroska.sh DIR}"
mkdir -p "$dir"
command -v ffmpeg > /dev/null || exit 0
picture=(-f lavfi -i testsrc=size=32x24:rate=5 -t 0.4)
ffmpeg -nostdin -loglevel error -y "${picture[@]}" -c:v mjpeg -q:v 31 "$dir/small.mkv"
ffmpeg -nostdin -loglevel error "${picture[@]}" -c:v libvpx -deadline good -cpu-used 16 -b:v 20k -f webm pipe:1 \
    > "$dir/piped.webm"
ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=sample_rate=8000 -t 0.2 -c:a libopus "$dir/sound.webm"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/small.mkv"; } > "$dir/at512.bin"

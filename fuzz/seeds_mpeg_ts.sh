#!/usr/bin/env bash
# Writes a few small MPEG transport streams into DIR as seeds for fuzz_mpeg_ts: 188-byte packets with
# H.264 and with MPEG-2 video, 192-byte packets (the camcorder layout), and one behind 512 bytes of other
# data so that the carver's second offset sees a stream.
set -euo pipefail
dir="${1:?usage: seeds_mpeg_ts.sh DIR}"
mkdir -p "$dir"
command -v ffmpeg > /dev/null || exit 0
record() { ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=sample_rate=8000 -t 0.4 "$@"; }
record -c:v libx264 -c:a aac -f mpegts "$dir/h264.ts"
record -c:v mpeg2video -c:a mp2 -f mpegts "$dir/mpeg2.ts"
record -c:v libx264 -c:a ac3 -f mpegts -mpegts_m2ts_mode 1 "$dir/timed.mts"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/h264.ts"; } > "$dir/at512.bin"

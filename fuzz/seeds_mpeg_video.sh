#!/usr/bin/env bash
# Writes a few small video elementary streams into DIR as seeds for fuzz_mpeg_video, each behind the
# byte that selects its coding: MPEG-2 (0), H.264 (1, one interlaced) and HEVC (2).
set -euo pipefail
dir="${1:?usage: seeds_mpeg_video.sh DIR}"
mkdir -p "$dir"
command -v ffmpeg > /dev/null || exit 0
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
encode() { ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=66x34:rate=25 -frames:v 1 "$@"; }
encode -c:v mpeg2video -f mpeg2video "$work/v.m2v"
encode -c:v libx264 -x264-params log-level=none -f h264 "$work/v.h264"
encode -c:v libx264 -x264-params log-level=none:interlaced=1 -flags +ildct+ilme -f h264 "$work/i.h264"
encode -c:v libx265 -x265-params log-level=none -f hevc "$work/v.hevc"
{ printf '\x00'; cat "$work/v.m2v"; } > "$dir/mpeg2.bin"
{ printf '\x01'; cat "$work/v.h264"; } > "$dir/h264.bin"
{ printf '\x01'; cat "$work/i.h264"; } > "$dir/interlaced.bin"
{ printf '\x02'; cat "$work/v.hevc"; } > "$dir/hevc.bin"

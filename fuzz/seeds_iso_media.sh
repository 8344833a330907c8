#!/usr/bin/env bash
# Writes a few small ISO base media files into DIR as seeds for fuzz_iso_media: an MP4 with its index
# first and one with it last, a MOV, an M4A, a 3GP, an AVIF and a HEIC, an MP4 behind 512 bytes of other
# data (so the carver's second offset sees a file), one whose index was cut off and one whose media data
# box has size 0.
set -euo pipefail
dir="${1:?usage: seeds_iso_media.sh DIR}"
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if command -v ffmpeg > /dev/null; then
    ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
    video=(-f lavfi -i testsrc=size=32x24:rate=5 -t 0.4)
    ff "${video[@]}" -c:v libx264 -pix_fmt yuv420p -movflags +faststart "$dir/fast.mp4" || true
    ff "${video[@]}" -c:v libx264 -pix_fmt yuv420p "$dir/last.mp4" || true
    ff "${video[@]}" -c:v mjpeg -q:v 31 "$dir/clip.mov" || true
    ff -f lavfi -i sine=sample_rate=8000 -t 0.2 -c:a aac "$dir/tone.m4a" || true
    ff -f lavfi -i testsrc=size=176x144:rate=5 -t 0.4 -c:v h263 "$dir/clip.3gp" || true
    ff -f lavfi -i testsrc=size=16x16 -frames:v 1 -c:v libaom-av1 -still-picture 1 "$dir/still.avif" || true
    if [ -f "$dir/last.mp4" ]; then
        { head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/fast.mp4"; } > "$dir/at512.bin"
        # The "moov" box (the file's last) cut off: ftyp, free and mdat remain.
        size=$(stat -c %s "$dir/last.mp4")
        moov=$(grep -obUaP 'moov' "$dir/last.mp4" | tail -1 | cut -d: -f1)
        head -c $((moov - 4)) "$dir/last.mp4" > "$dir/no_index.bin"
        # The media data box declared "to the end of the file", as a recorder that never finalised it.
        mdat=$(grep -obUaP 'mdat' "$dir/last.mp4" | head -1 | cut -d: -f1)
        { head -c $((mdat - 4)) "$dir/last.mp4"; printf '\x00\x00\x00\x00'; tail -c +$((mdat + 1)) "$dir/last.mp4" |
            head -c $((size - mdat - 200)); } > "$dir/open_ended.bin"
    fi
fi
if command -v heif-enc > /dev/null && [ -x /usr/bin/convert ]; then
    /usr/bin/convert -size 16x16 plasma: "$work/plasma.png" && heif-enc -q 30 "$work/plasma.png" -o "$dir/photo.heic" > /dev/null || true
fi

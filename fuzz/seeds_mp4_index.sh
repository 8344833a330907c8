#!/usr/bin/env bash
# Writes the "moov" boxes of a few small movies made by ffmpeg into DIR as seeds for fuzz_mp4_index:
# H.264 with AAC, HEVC, Motion JPEG and PCM sound in MOV, and a fragmented MP4 (its index and its
# movie fragments). Each seed starts with an even byte, which the target drops.
set -euo pipefail
dir="${1:?usage: seeds_mp4_index.sh DIR}"
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
command -v ffmpeg > /dev/null || exit 0

picture=(-f lavfi -i testsrc=size=32x24:rate=5:duration=1)
ffmpeg -nostdin -loglevel error -y "${picture[@]}" -f lavfi -i sine=duration=1 -c:v libx264 -c:a aac "$work/h264.mp4"
ffmpeg -nostdin -loglevel error -y "${picture[@]}" -c:v libx265 -x265-params log-level=none "$work/hevc.mp4" || true
ffmpeg -nostdin -loglevel error -y "${picture[@]}" -c:v mjpeg "$work/mjpeg.mov"
ffmpeg -nostdin -loglevel error -y "${picture[@]}" -f lavfi -i sine=duration=1 -c:v libx264 -c:a pcm_s16le "$work/pcm.mov"
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=32x24:rate=5:duration=3 -f lavfi -i sine=duration=3 \
    -c:v libx264 -g 5 -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof "$work/fragmented.mp4"

# Copies the top-level "moov" and "moof" boxes of each movie behind one zero byte.
for movie in "$work"/*; do
    [ -f "$movie" ] || continue
    pos=0
    total=$(stat -c %s "$movie")
    while [ $((pos + 8)) -le "$total" ]; do
        size=$(od -An -tu4 --endian=big -j "$pos" -N4 "$movie" | tr -d ' ')
        type=$(dd if="$movie" bs=1 skip=$((pos + 4)) count=4 status=none)
        [ "$size" -ge 8 ] || break
        if [ "$type" = moov ] || [ "$type" = moof ]; then
            { printf '\0'; tail -c +$((pos + 1)) "$movie" | head -c "$size"; } > "$dir/$(basename "$movie").$pos.$type"
        fi
        pos=$((pos + size))
    done
done

#!/usr/bin/env bash
# Writes a few small FLAC files into DIR as seeds for fuzz_flac: stereo with side channels, mono at a
# telephone rate, 24-bit, and one behind 512 bytes of other data.
set -euo pipefail
dir="${1:?usage: seeds_flac.sh DIR}"
mkdir -p "$dir"
command -v ffmpeg > /dev/null || exit 0
tone() { ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=0.3:sample_rate=$1" "${@:2}"; }
tone 44100 -ac 2 -ch_mode mid_side -c:a flac "$dir/stereo.flac"
tone 8000 -ac 1 -c:a flac -compression_level 0 "$dir/mono.flac"
tone 48000 -ac 2 -sample_fmt s32 -bits_per_raw_sample 24 -c:a flac "$dir/24bit.flac"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/mono.flac"; } > "$dir/at512.bin"

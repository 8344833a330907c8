#!/usr/bin/env bash
# Writes a few small ADTS files into DIR as seeds for fuzz_adts: mono, stereo at 48 kHz, and one behind
# 512 bytes of other data.
set -euo pipefail
dir="${1:?usage: seeds_adts.sh DIR}"
mkdir -p "$dir"
command -v ffmpeg > /dev/null || exit 0
tone() { ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=0.6:sample_rate=$1" "${@:2}"; }
tone 8000 -c:a aac -b:a 8k "$dir/mono.aac"
tone 48000 -ac 2 -c:a aac -b:a 16k "$dir/stereo.aac"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/mono.aac"; } > "$dir/at512.bin"

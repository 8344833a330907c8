#!/usr/bin/env bash
# Writes a few small MPEG program streams into DIR as seeds for fuzz_mpeg_ps: MPEG-1 and MPEG-2 packs,
# a DVD-style stream with AC-3, a Video CD stream (zero bytes between packs), one ending with the
# program end code, and one behind 512 bytes of other data so that the carver's second offset sees one.
set -euo pipefail
dir="${1:?usage: seeds_mpeg_ps.sh DIR}"
mkdir -p "$dir"
command -v ffmpeg > /dev/null || exit 0
record() { ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=sample_rate=44100 -t 0.4 "$@"; }
record -c:v mpeg1video -c:a mp2 -f mpeg "$dir/mpeg1.mpg"
record -c:v mpeg2video -c:a ac3 -f vob "$dir/dvd.vob"
record -c:v mpeg1video -s 352x288 -c:a mp2 -f vcd "$dir/vcd.mpg"
{ cat "$dir/mpeg1.mpg"; printf '\x00\x00\x01\xb9'; } > "$dir/ended.bin"
{ head -c 512 /dev/zero | tr '\0' '\141'; cat "$dir/dvd.vob"; } > "$dir/at512.bin"

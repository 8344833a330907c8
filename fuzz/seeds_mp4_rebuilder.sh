#!/usr/bin/env bash
# Writes seeds for fuzz_mp4_rebuilder into DIR: three H.264 frames of 400 bytes stored in two pieces
# (open-ended and closed), the same in HEVC, and three Motion-JPEG frames. Layout of an input: 8 bytes
# of parameters, 3 bytes per sample (gap before it, size - 1), then the media.
set -euo pipefail
dir="${1:?usage: seeds_mp4_rebuilder.sh DIR}"
mkdir -p "$dir"

byte() { printf "\\x$(printf %02x "$1")"; }
fill() { head -c "$1" /dev/zero | tr '\0' "$2"; }
# One frame of 400 bytes: a NAL unit with a 4-byte length and the given header bytes.
frame() {
    local length=$((400 - 4))
    byte 0; byte 0; byte $((length >> 8)); byte $((length & 255))
    for header in "$@"; do byte "$header"; done
    fill $((length - $#)) U
}
table() { for _ in 1 2 3; do byte 0; byte 1; byte 143; done; }  # three samples of 400 bytes
# The three frames with 1,024 foreign bytes at 512.
pieces() {
    local frames
    frames="$(mktemp)"
    "$@" > "$frames"
    head -c 512 "$frames"
    fill 1024 '\0'
    tail -c +513 "$frames"
    rm -f "$frames"
}
avc() { frame 101; frame 65; frame 65; }
hevc() { frame 38 1; frame 2 1; frame 2 1; }
jpeg() { for _ in 1 2 3; do byte 255; byte 216; byte 255; fill 397 U; done; }

# flags: codec (bits 0-1), open-ended (bit 2), length size (bits 3-5); count - 1; window and target in
# sectors; an odd byte 4 makes the target negative; start in sectors; alignment (odd: none); resume shift.
{ byte $((0 | 4 | 4 << 3)); byte 2; byte 8; byte 0; byte 0; byte 0; byte 1; byte 0; table; pieces avc; } > "$dir/avc_open"
{ byte $((0 | 4 << 3)); byte 2; byte 8; byte 2; byte 0; byte 0; byte 1; byte 0; table; pieces avc; } > "$dir/avc_closed"
{ byte $((1 | 4 | 4 << 3)); byte 2; byte 8; byte 0; byte 0; byte 1; byte 1; byte 4; table; fill 512 '\0'; pieces hevc; } > "$dir/hevc_open"
{ byte $((2 | 4)); byte 2; byte 8; byte 0; byte 0; byte 0; byte 1; byte 0; table; pieces jpeg; } > "$dir/jpeg_open"

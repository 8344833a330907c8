#!/usr/bin/env bash
# Reads a FAT card through a loop device, as a card in a reader: the device is opened by the
# authorisation helper, copied into an image with "--save-image" and recovered from the copy. Every
# photo comes back byte for byte, the image equals the device, and the device is never written. With
# reads that fail in a chosen range (a preloaded shim) the copy reports the unreadable areas and has
# zeros there; a helper that does not exist gives the error line and status 1. Without "--size" the
# device is measured; a "--size" that is not the device's is an error; a copy that cannot fit is refused
# before consent.
# Needs the right to set up loop devices (root); skipped otherwise.
#
#   device_input_test.sh TESSORA_EXECUTABLE OPEN_DEVICE_HELPER PREAD_EIO_SHIM
set -euo pipefail

[[ $# -eq 3 ]] || { echo "usage: $0 TESSORA_EXECUTABLE OPEN_DEVICE_HELPER PREAD_EIO_SHIM" >&2; exit 2; }
HELPER=$(realpath "$2")
SHIM=$(realpath "$3")
source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" mkfs.fat mcopy mmd losetup blockdev cmp dd sha256sum
[[ -x $HELPER ]] || { echo "FAIL: $HELPER is not an executable" >&2; exit 1; }
export TZ=UTC LANGUAGE=en MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

mkdir photos
for i in 1 2 3 4; do
    "$CONVERT" -seed $((70 + i)) -size 480x360 plasma:fractal -quality 92 -strip "photos/p$i.jpg"
done
"$CONVERT" -seed 75 -size 200x150 plasma:fractal photos/p5.png
mkfs.fat -C card.img $((24 * 1024)) >/dev/null
mmd -i card.img ::DCIM
for i in 1 2 3 4; do mcopy -i card.img "photos/p$i.jpg" "::DCIM/P$i.JPG"; done
mcopy -i card.img photos/p5.png ::P5.PNG

if ! LOOP=$(losetup --find --show card.img 2>/dev/null); then
    echo "SKIP: no loop device could be set up" >&2
    exit "$SKIP_STATUS"
fi
trap 'losetup -d "$LOOP"; rm -rf "$WORK"' EXIT
SIZE=$(blockdev --getsize64 "$LOOP")
device_sum=$(sha256sum <"$LOOP" | cut -d' ' -f1)

# expect_line TEXT: OUTPUT holds the line TEXT.
expect_line() {
    grep -qxF -- "$1" <<<"$OUTPUT" || fail "no line [$1] in: $OUTPUT"
}

# expect_recovered OUT: every photo came back under its own name, byte for byte.
expect_recovered() {
    local i
    for i in 1 2 3 4; do
        cmp -s "photos/p$i.jpg" "$1/DCIM/P$i.JPG" || fail "$1/DCIM/P$i.JPG differs from the original"
    done
    cmp -s photos/p5.png "$1/P5.PNG" || fail "$1/P5.PNG differs from the original"
}

# Device -> image -> recovery, with the helper found beside the executable.
run_tessora --cli --device "$LOOP" --size "$SIZE" --save-image saved.img --out out
expect_eq "copy: status" 0 "$STATUS"
expect_line "[copy] 100% Image complete"
grep -q "unreadable" <<<"$OUTPUT" && fail "a healthy device has unreadable areas: $OUTPUT"
expect_line "Extracted 5 files to out"
cmp -s saved.img "$LOOP" || fail "the saved image differs from the device"
expect_eq "image size" "$SIZE" "$(stat -c %s saved.img)"
expect_recovered out

# The copy refuses to overwrite an existing image.
# The copy's image with its map goes on from the map (here: nothing is left to copy); without its map an
# existing file is never touched.
run_tessora --cli --device "$LOOP" --save-image saved.img
expect_eq "image with its map: status" 0 "$STATUS"
grep -qE '^\[copy\] 100% Resuming: [0-9.]+ MB already copied$' <<<"$OUTPUT" || fail "no resuming line in: $OUTPUT"
cmp -s saved.img "$LOOP" || fail "the resumed image differs from the device"
rm saved.img.map
run_tessora --cli --device "$LOOP" --size "$SIZE" --save-image saved.img
expect_eq "existing image: status" 1 "$STATUS"
expect_eq "existing image: output" "Error: Cannot create the image: File exists" "$OUTPUT"

# Reads of 12 KiB inside the free space fail: the copy goes on, counts them and writes zeros there.
bad_start=$((20 * 1024 * 1024))
bad_end=$((bad_start + 12288))
TESSORA_EIO_FILE=$LOOP TESSORA_EIO_RANGES="$bad_start-$bad_end" LD_PRELOAD=$SHIM \
    run_tessora --cli --device "$LOOP" --size "$SIZE" --helper "$HELPER" --save-image damaged.img --out out2
expect_eq "damaged copy: status" 0 "$STATUS"
expect_line "[copy] unreadable areas: 12 KB"
cp card.img expected.img
dd if=/dev/zero of=expected.img bs=4096 count=3 seek=$((bad_start / 4096)) conv=notrunc status=none
cmp -s damaged.img expected.img || fail "the damaged copy is not the device with zeros in place of the bad reads"
expect_recovered out2
# The map beside the copy says so in GNU ddrescue's format, which its own tools read; scanning the copy
# later keeps those areas unreadable.
[[ -f damaged.img.map ]] || fail "no map beside the damaged copy"
if command -v ddrescuelog >/dev/null; then
    expect_eq "map: bad bytes" "12288" \
        "$(ddrescuelog -b1 -l- damaged.img.map | awk 'NR == 1 { first = $1 } END { print (NR > 0) ? (last - first + 1) : 0 } { last = $1 }')"
    ddrescuelog -t damaged.img.map >/dev/null || fail "ddrescuelog cannot read the map"
fi
run_tessora --cli --image damaged.img
expect_line "[log] Warning: 12 KB unreadable (filled with zeros)."

# A helper that cannot be started.
run_tessora --cli --device "$LOOP" --size "$SIZE" --helper "$WORK/no-such-helper" --save-image never.img
expect_eq "missing helper: status" 1 "$STATUS"
[[ $OUTPUT == "Error: Cannot start the authorization: "* && $OUTPUT != *$'\n'* ]] ||
    fail "missing helper: output [$OUTPUT]"
[[ -e never.img ]] && fail "an image was made without a device"

# "--device" without "--size": the device is measured; a size that is not the device's (its count of
# sectors, as blockdev --getsz gives it) is an error before anything is read or written.
run_tessora --cli --device "$LOOP" --save-image measured.img --out out-measured
expect_eq "no size: status" 0 "$STATUS"
expect_eq "no size: image size" "$SIZE" "$(stat -c %s measured.img)"
expect_recovered out-measured
SECTORS=$(blockdev --getsz "$LOOP")
run_tessora --cli --device "$LOOP" --size "$SECTORS" --save-image never.img
expect_eq "sectors as the size: status" 1 "$STATUS"
expect_eq "sectors as the size: output" \
    "Error: The size given ($SECTORS bytes) is not that of $LOOP ($SIZE bytes)." "$OUTPUT"
[[ -e never.img ]] && fail "an image was made with a wrong size"

# A copy that cannot fit is refused before consent is asked and before anything is copied.
mkdir tiny
if mount -t tmpfs -o size=8m tmpfs tiny 2>/dev/null; then
    run_tessora --cli --device "$LOOP" --helper "$WORK/no-such-helper" --save-image tiny/card.img
    expect_eq "no room for the copy: status" 1 "$STATUS"
    [[ $OUTPUT == "Error: Not enough space for the media image: "*" needed, "*" free. Free up space, choose another destination or use direct reading." ]] ||
        fail "no room for the copy: output [$OUTPUT]"
    [[ -e tiny/card.img ]] && fail "no room for the copy: an image was begun"
    umount tiny
fi

expect_eq "device checksum after the runs" "$device_sum" "$(sha256sum <"$LOOP" | cut -d' ' -f1)"
finish

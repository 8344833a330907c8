#!/usr/bin/env bash
# Nothing is written onto the media being recovered: an exFAT card on a loop device, mounted through the
# FUSE driver, and the same card's image. A "--out" or "--save-image" on the mounted card, or inside the
# mounted image being scanned, is an error before anything is read or created, and the card's bytes stay
# the same; a destination on another disk works.
# Needs root for the loop device and the mount; skipped otherwise.
#
#   source_destination_test.sh TESSORA_EXECUTABLE OPEN_DEVICE_HELPER
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 TESSORA_EXECUTABLE OPEN_DEVICE_HELPER" >&2; exit 2; }
HELPER=$(realpath "$2")
source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
export PATH=$PATH:/sbin:/usr/sbin
require_tools "$CONVERT" mkfs.exfat mount.exfat-fuse losetup truncate sha256sum
export LANGUAGE=en MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: a loop device needs root" >&2
    exit "$SKIP_STATUS"
fi

truncate -s 32M card.img
mkfs.exfat card.img >/dev/null
mount_on_loop card.img || { echo "SKIP: no loop device or no FUSE mount" >&2; exit "$SKIP_STATUS"; }
"$CONVERT" -seed 3 -size 320x240 plasma:fractal -quality 85 mnt/photo.jpg
sync

# refused WHAT ARGS...: the run stops with the error naming DESTINATION, status 1, nothing written.
refused() {
    local what=$1 destination=$2
    shift 2
    local before
    before=$(sha256sum <"$LOOP" | cut -d' ' -f1)
    run_tessora --cli "$@"
    expect_eq "$what: status" 1 "$STATUS"
    expect_eq "$what: output" \
        "Error: The destination $destination is on the media being recovered: choose one on another disk." "$OUTPUT"
    [[ -e $destination ]] && fail "$what: $destination was created"
    expect_eq "$what: the card's bytes" "$before" "$(sha256sum <"$LOOP" | cut -d' ' -f1)"
}

refused "--out on the mounted card" mnt/out --device "$LOOP" --helper "$HELPER" --out mnt/out
refused "--out below the mounted card" mnt/a/b --device "$LOOP" --helper "$HELPER" --out mnt/a/b
refused "--save-image on the mounted card" mnt/card.img --device "$LOOP" --helper "$HELPER" --save-image mnt/card.img
refused "--out inside the image being scanned" mnt/out --image card.img --out mnt/out
unmount_loop

# The image file mounted itself (the FUSE driver takes a file).
if mount.exfat-fuse card.img mnt >/dev/null 2>&1; then
    run_tessora --cli --image card.img --out mnt/out
    expect_eq "--out inside the mounted image: status" 1 "$STATUS"
    [[ -e mnt/out ]] && fail "--out inside the mounted image was created"
    umount mnt
fi

# Elsewhere: the run goes on.
run_tessora --cli --image card.img --out out
expect_eq "--out on another disk: status" 0 "$STATUS"
[[ $OUTPUT == *"Extracted 1 file to out"* ]] || fail "--out on another disk: output [$OUTPUT]"
finish

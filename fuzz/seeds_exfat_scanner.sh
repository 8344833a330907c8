#!/usr/bin/env bash
# Writes the directory sectors of small real exFAT volumes into DIR as fuzzing seeds, each behind the
# mode byte of fuzz_exfat_scanner (0: consecutive sectors, checksums as they are): the root directory
# of a fresh volume (allocation bitmap, up-case table), and, where a loop device and the FUSE driver
# may be used (root), a root and a folder holding files with short, long and non-ASCII names, one of
# them deleted, with the sets crossing sector ends.
# Usage: fuzz/seeds_exfat_scanner.sh DIR      (needs mkfs.exfat; writes nothing without it)
set -euo pipefail
out="$(cd "$1" && pwd)"
export PATH=$PATH:/sbin:/usr/sbin
command -v mkfs.exfat > /dev/null || { echo "seeds_exfat_scanner.sh: mkfs.exfat not found, no seeds" >&2; exit 0; }
work="$(mktemp -d)"
loop=""
cleanup() {
    if mountpoint -q "$work/mnt" 2> /dev/null; then umount "$work/mnt" || true; fi
    if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# seed NAME IMAGE SECTOR COUNT: the mode byte, then COUNT sectors of IMAGE from SECTOR.
seed() {
    { printf '\0'; dd if="$2" bs=512 skip="$3" count="$4" status=none; } > "$out/$1.bin"
}

# Cluster heap at sector 4096, 4 KiB clusters: the allocation bitmap takes cluster 2, the up-case
# table clusters 3 and 4, so the root directory is cluster 5, at sector 4096 + 3 * 8.
truncate -s 8M fresh.img
mkfs.exfat -c 4K fresh.img > /dev/null
seed fresh-root fresh.img 4120 8

if [ "$(id -u)" -eq 0 ] && command -v mount.exfat-fuse > /dev/null && loop=$(losetup -f --show fresh.img 2> /dev/null); then
    mkdir mnt
    if TZ=XYZ-1 mount.exfat-fuse "$loop" mnt > /dev/null 2>&1; then
        mkdir -p mnt/DCIM/100CANON
        for i in 1 2 3 4 5 6; do seq 1 $((i * 300)) > "mnt/DCIM/100CANON/IMG_000$i.JPG"; done
        seq 1 50 > "mnt/Notte di San Lorenzo, Été à Zürich.txt"
        rm mnt/DCIM/100CANON/IMG_0004.JPG
        umount mnt
        seed card-root fresh.img 4120 8
        # The folders follow the root: DCIM in cluster 6, 100CANON in cluster 7.
        seed card-folders fresh.img 4128 16
    fi
fi

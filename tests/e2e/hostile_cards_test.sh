#!/usr/bin/env bash
# Cards that cost the directory passes more than they should, through the real executable:
#  - a FAT card with 3,000 notes in one folder, scanned with TZ unset: turning the entries' dates into
#    instants must not look at the time zone file once per entry (counted with strace, when installed);
#  - a FAT card holding a live MOV video made by ffmpeg whose first 4 KiB the media cannot deliver
#    (the preloaded pread shim): the video comes back from its directory entry, under its name, with
#    its unreadable part remarked on and written as zeros, the rest byte for byte.
#
#   hostile_cards_test.sh TESSORA_EXECUTABLE PREAD_EIO_SHIM
set -euo pipefail

[[ $# -eq 2 ]] || { echo "usage: $0 TESSORA_EXECUTABLE PREAD_EIO_SHIM" >&2; exit 2; }
SHIM=$(realpath "$2")
source "$(dirname "$0")/common.sh"

require_tools mkfs.fat mmd mcopy ffmpeg cmp dd
export LC_ALL=C MTOOLS_SKIP_CHECK=1 LANGUAGE=en
# A sanitizer build must accept a library preloaded ahead of its runtime.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

# ---- 3,000 directory entries, their dates read in the system's zone.
NOTES=3000
mkdir notes
for ((i = 1; i <= NOTES; ++i)); do
    printf 'note number %d\n' "$i" >"notes/N$i.TXT"
    touch -d "2021-07-$((1 + i % 28)) $((i % 24)):$((i % 60)):00" "notes/N$i.TXT"
done
mkfs.fat -F 16 -s 1 -C notes.img $((16 * 1024)) >/dev/null
mmd -i notes.img ::NOTES
mcopy -m -i notes.img notes/* ::NOTES/

if command -v strace >/dev/null 2>&1; then
    set +e
    env -u TZ strace -f -c -e trace=stat,lstat,newfstatat,statx,openat,access -o trace.txt \
        "$TESSORA" --cli --image notes.img >notes.txt 2>&1
    STATUS=$?
    set -e
    expect_eq "notes card: status" 0 "$STATUS"
    listed=$(grep -c $'^NOTES/N[0-9]*\\.TXT\t' notes.txt || true)
    expect_eq "notes listed from their entries" "$NOTES" "$listed"
    calls=$(awk '$NF == "total" { print $(NF - 2) }' trace.txt)
    [[ $calls =~ ^[0-9]+$ ]] || { fail "no strace summary: $(cat trace.txt)"; calls=0; }
    echo "file system calls for $NOTES entries: $calls"
    ((calls < NOTES / 10)) || fail "$calls stat or open calls for $NOTES directory entries: $(cat trace.txt)"
else
    echo "SKIP: strace is missing, the system calls of the dates are not counted" >&2
fi

# ---- A live MOV whose first 4 KiB cannot be read.
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 4 -c:v mpeg4 -q:v 3 -f mov clip.mov
size=$(stat -c %s clip.mov)
((size > 100 * 1024)) || fail "the clip is only $size bytes"
# 4 KiB clusters: mkfs.fat puts the data area on a cluster boundary, so the clip starts on a 4 KiB one.
mkfs.fat -F 16 -s 8 -C clip.img $((32 * 1024)) >/dev/null
mcopy -m -i clip.img clip.mov ::CLIP0001.MOV

run_tessora --cli --image clip.img
expect_eq "intact card: status" 0 "$STATUS"
offset=$(awk -F'\t' '$1 == "CLIP0001.MOV" { sub("@", "", $3); print $3 }' <<<"$OUTPUT")
[[ $offset =~ ^[0-9]+$ ]] || { fail "intact card: CLIP0001.MOV not listed: $OUTPUT"; finish; }
((offset % 4096 == 0)) || fail "the clip starts at $offset, off the 4 KiB grid"

TESSORA_EIO_FILE=$WORK/clip.img TESSORA_EIO_RANGES="$offset-$((offset + 4096))" LD_PRELOAD=$SHIM \
    run_tessora --cli --image clip.img --out out
expect_eq "damaged card: status" 0 "$STATUS"
line=$(grep -P '^CLIP0001\.MOV\t' <<<"$OUTPUT" || true)
[[ -n $line ]] || { fail "CLIP0001.MOV whose start cannot be read is missing: $OUTPUT"; finish; }
detail=$(cut -f6 <<<"$line")
[[ $detail == *"4 KB unreadable, filled with zeros"* ]] || fail "no remark on the unreadable start: [$detail]"
expect_eq "listed offset" "@$offset" "$(cut -f3 <<<"$line")"
cp clip.mov expected.mov
dd if=/dev/zero of=expected.mov bs=4096 count=1 conv=notrunc status=none
cmp -s expected.mov out/CLIP0001.MOV || fail "CLIP0001.MOV is not the clip with its first 4 KiB as zeros"

finish

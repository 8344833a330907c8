#!/usr/bin/env bash
# The command line's error paths through the real executable: exact message and exit status; the
# kinds of input it opens; a destination that cannot take the files; an output that cannot be written.
#
#   cli_errors_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"
export LANGUAGE=en

: >x.img

# arguments | exit status | exact output ("usage:" rows compare only the start of the line)
cases=(
    "--cli|2|usage: Tessora --cli --image <file>"
    "|2|usage: Tessora --cli --image <file>"
    "--cli --image|2|tessora: --image needs a value"
    "--cli --image x.img --outt out|2|tessora: unknown option: --outt"
    "--cli --image x.img -o out|2|tessora: unknown option: -o"
    "--cli --image x.img --output out|2|tessora: unknown option: --output"
    "--cli --image x.img --out=|2|usage: Tessora --cli --image <file>"
    "--cli --image x.img --quiet=yes|2|tessora: --quiet takes no value"
    "--cli --image --out out|2|tessora: --image needs a value"
    "--cli x.img|2|tessora: unexpected argument: x.img"
    "--cli --image x.img --types jpg,jgp|2|tessora: unknown type in --types: jgp"
    "--cli --image x.img --types ,|2|tessora: --types names no type"
    "--cli --image x.img --min-size 2X|2|tessora: not a size for --min-size: 2X"
    "--cli --image=x.img|1|Error: The file x.img is empty or unreadable."
    "--cli --image x.img|1|Error: The file x.img is empty or unreadable."
    "--cli --image x.img --out out|1|Error: The file x.img is empty or unreadable."
    "--cli --image nope.img|1|Error: Cannot open nope.img: No such file or directory"
    "--cli --image nope.img --out out|1|Error: Cannot open nope.img: No such file or directory"
)
for case in "${cases[@]}"; do
    IFS='|' read -r arguments status expected <<<"$case"
    read -r -a argv <<<"$arguments"
    run_tessora "${argv[@]}"
    shown="tessora ${arguments:-(no arguments)}"
    expect_eq "$shown: exit status" "$status" "$STATUS"
    if [[ $expected == usage:* ]]; then
        [[ $OUTPUT == "$expected"* && $OUTPUT != *$'\n'* ]] ||
            fail "$shown: expected one line starting [$expected], got [$OUTPUT]"
    elif [[ $expected == tessora:* ]]; then
        # What was not understood first (a stray value after an unknown option is one more such line), the
        # usage line, and where the help is.
        expect_eq "$shown: first line" "$expected" "$(head -n 1 <<<"$OUTPUT")"
        expect_eq "$shown: last lines" "usage: Tessora --cli --image <file> [--out <dir>] [--max-files N] [--previews <dir>]
See tessora --help." "$(tail -n 2 <<<"$OUTPUT")"
    else
        expect_eq "$shown: output" "$expected" "$OUTPUT"
    fi
done

# A failed open must not leave a destination folder behind.
[[ ! -e out ]] || fail "a run that could not open its image created the destination folder"

# A card with one photo on it, for the runs that get as far as the scan.
convert=/usr/bin/convert
require_tools "$convert"
"$convert" -size 64x48 gradient:red-blue photo.jpg
truncate -s 4M card.img
dd if=photo.jpg of=card.img bs=1M seek=1 conv=notrunc status=none

# Empty values: "--image ''" would name the current folder and "--out ''" would put the report at the root.
for argv in "--cli|--image|" "--cli|--image|card.img|--out|"; do
    IFS='|' read -r -a args <<<"$argv|"
    run_tessora "${args[@]}"
    expect_eq "tessora ${args[*]} (empty value): exit status" 2 "$STATUS"
    [[ $OUTPUT == "usage: Tessora --cli --image <file>"* ]] || fail "empty value: expected the usage line, got [$OUTPUT]"
done
[[ -z $(ls -A | grep -v -e '^config$' -e '^x.img$' -e '^photo.jpg$' -e '^card.img$') ]] ||
    fail "a usage error left files in the current folder: $(ls -A)"

# Only regular files and block devices are media: a folder is refused, and a FIFO nobody writes to
# is refused without waiting for a writer.
mkdir DCIM
mkfifo pipe.img
for kind in "DCIM|Error: Cannot open DCIM: is a folder" "pipe.img|Error: Cannot open pipe.img: not an image file or a disk"; do
    IFS='|' read -r path expected <<<"$kind"
    set +e
    OUTPUT=$(timeout 20 "$TESSORA" --cli --image "$path" 2>&1)
    STATUS=$?
    set -e
    expect_eq "--image $path: exit status" 1 "$STATUS"
    expect_eq "--image $path: output" "$expected" "$OUTPUT"
done

# A block device: the same listing as its image file. Needs the right to attach a loop device.
run_tessora --cli --image card.img
file_listing=$OUTPUT
if loop=$(losetup --find --show --read-only card.img 2>/dev/null); then
    run_tessora --cli --image "$loop"
    losetup --detach "$loop"
    expect_eq "block device: exit status" 0 "$STATUS"
    expect_eq "block device: listing" "$file_listing" "$OUTPUT"
else
    echo "note: no loop device could be attached; the block-device check was skipped" >&2
fi

# The destination is checked before the scan: the error is the only line.
: >plain-file
cases=(
    "plain-file|Error: plain-file is not a folder."
    "plain-file/out|Error: Cannot create the folder plain-file/out: Not a directory"
)
for case in "${cases[@]}"; do
    IFS='|' read -r destination expected <<<"$case"
    run_tessora --cli --image card.img --out "$destination"
    expect_eq "--out $destination: exit status" 1 "$STATUS"
    expect_eq "--out $destination: output" "$expected" "$OUTPUT"
done
# A read-only file system (a tmpfs mounted read-only in a namespace of our own, when one can be made).
mkdir ro
if unshare --user --map-root-user --mount true 2>/dev/null; then
    for destination in ro ro/out; do
        set +e
        OUTPUT=$(unshare --user --map-root-user --mount sh -c \
            'mount -t tmpfs -o ro none ro && exec "$0" --cli --image card.img --out "$1"' "$TESSORA" "$destination" 2>&1)
        STATUS=$?
        set -e
        expect_eq "read-only --out $destination: exit status" 1 "$STATUS"
        case $destination in
            ro) expected="Error: Cannot write to the folder ro: Read-only file system" ;;
            *) expected="Error: Cannot create the folder ro/out: Read-only file system" ;;
        esac
        expect_eq "read-only --out $destination: output" "$expected" "$OUTPUT"
    done
else
    echo "note: no mount namespace could be made; the read-only destination check was skipped" >&2
fi

# Standard output that cannot be written is an error; a reader that went away is not.
set +e
"$TESSORA" --cli --image card.img --out full-out >/dev/full 2>stderr.txt
STATUS=$?
set -e
expect_eq "stdout on /dev/full: exit status" 1 "$STATUS"
expect_eq "stdout on /dev/full: error line" "Error: Cannot write to standard output: No space left on device" "$(cat stderr.txt)"

# The reader of the pipe ends at once; the scan of 1 GiB takes longer than that, so the first line
# the tool writes meets a closed pipe. The same holds when SIGPIPE was ignored by whoever started it,
# where a write error is all the tool sees.
truncate -s 1G big.img
dd if=photo.jpg of=big.img bs=1M seek=1 conv=notrunc status=none
for disposition in default ignored; do
    set +e
    (
        [[ $disposition == ignored ]] && trap '' PIPE
        "$TESSORA" --cli --image big.img 2>stderr.txt | true
        exit "${PIPESTATUS[0]}"
    )
    STATUS=$?
    set -e
    expect_eq "closed pipe, SIGPIPE $disposition: exit status (128 + SIGPIPE)" 141 "$STATUS"
    expect_eq "closed pipe, SIGPIPE $disposition: nothing on stderr" "" "$(cat stderr.txt)"
done

finish

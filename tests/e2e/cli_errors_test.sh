#!/usr/bin/env bash
# The command line's error paths through the real executable: exact message and exit status.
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
    "--cli --image|2|usage: Tessora --cli --image <file>"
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
    else
        expect_eq "$shown: output" "$expected" "$OUTPUT"
    fi
done

# A failed open must not leave a destination folder behind.
[[ ! -e out ]] || fail "a run that could not open its image created the destination folder"

finish

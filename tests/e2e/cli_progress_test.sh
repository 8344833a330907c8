#!/usr/bin/env bash
# The progress line through the real executable: on standard error when it is a terminal (a pty made
# by script), updated in place during the scan and the recovery; never on a standard error that is
# not a terminal; standard output keeps exactly the same listing either way.
#
#   cli_progress_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"
export LANGUAGE=en

convert=/usr/bin/convert
require_tools "$convert" script

"$convert" -size 64x48 gradient:red-blue photo.jpg
truncate -s 64M card.img
dd if=photo.jpg of=card.img bs=1M seek=1 conv=notrunc status=none
dd if=photo.jpg of=card.img bs=1M seek=9 conv=notrunc status=none

mkdir plain terminal
(cd plain && "$TESSORA" --cli --image ../card.img --out out >listing.txt 2>stderr.txt)
expect_eq "stderr that is not a terminal" "" "$(cat plain/stderr.txt)"

# Standard error on the pty, standard output into a file.
(cd terminal && script --quiet --return --command \
    "$(printf '%q ' "$TESSORA" --cli --image ../card.img --out out)>listing.txt" /dev/null >terminal.txt)
cmp -s plain/listing.txt terminal/listing.txt ||
    fail "stdout differs when stderr is a terminal: $(diff plain/listing.txt terminal/listing.txt)"
grep -q "^Extracted 2 files to out" terminal/listing.txt || fail "unexpected listing: $(cat terminal/listing.txt)"

# What the terminal showed: lines redrawn in place (carriage returns, erased to the end of the line).
shown=$(tr '\r' '\n' <terminal/terminal.txt)
grep -qE '^[0-9]+% · [0-9.,]+ (bytes|KB|MB) analyzed · [0-9]+ files? found' <<<"$shown" ||
    fail "no scan progress line on the terminal: $(cat -v terminal/terminal.txt)"
grep -qE '^[0-9]+% · .*File [12] of 2: recovered_0000[12].jpg' <<<"$shown" ||
    fail "no recovery progress line on the terminal: $(cat -v terminal/terminal.txt)"
grep -q $'\e\[K' terminal/terminal.txt || fail "the progress line is not erased: $(cat -v terminal/terminal.txt)"
# Nothing of the listing went to the terminal, and the line was erased at the end.
grep -q 'recovered_00001.jpg	' terminal/terminal.txt && fail "listing lines reached standard error"
[[ $(tail -c 4 terminal/terminal.txt) == $'\r\e[K' ]] ||
    fail "the last progress line was left on the terminal: $(tail -c 40 terminal/terminal.txt | cat -v)"

finish

#!/usr/bin/env bash
# The command line as a script meets it, through the real executable on a card of real files: the help and
# the version, the choice of kinds and sizes (--types, --min-size), --quiet, and the run's log beside the
# reports.
#
#   cli_options_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"
export LANGUAGE=en
convert=/usr/bin/convert
require_tools "$convert" ffmpeg

# ---- Help and version: status 0, every option named, in both languages.
run_tessora --help
expect_eq "--help: exit status" 0 "$STATUS"
for option in --cli --image --device --size --helper --save-image --retries --list-devices --out --max-files \
    --types --min-size --previews --hash-media --quiet --snapshot --filter --help --version; do
    grep -qE "^  $option( |$)" <<<"$OUTPUT" || fail "--help does not list $option"
done
grep -q "^Exit status: 0 done" <<<"$OUTPUT" || fail "--help says nothing of the exit statuses"
grep -q "^Example: tessora --cli" <<<"$OUTPUT" || fail "--help has no example"
run_tessora --cli --help
expect_eq "--cli --help: exit status" 0 "$STATUS"
LANGUAGE=it run_tessora --help
grep -q "^Stato di uscita: 0" <<<"$OUTPUT" || fail "the Italian help is not Italian: $(head -n 3 <<<"$OUTPUT")"
run_tessora --version
expect_eq "--version" "0 Tessora 0.1.0" "$STATUS $OUTPUT"

# ---- A card of two photos (JPEG, PNG), a sound (WAV) and a video (MP4), each 1 MiB apart.
"$convert" -size 320x240 plasma:fractal -seed 3 big.jpg
"$convert" -size 32x24 gradient:red-blue small.png
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=1" -ar 8000 sound.wav
ffmpeg -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -pix_fmt yuv420p -c:v libx264 clip.mp4
truncate -s 6M card.img
seek=1
for file in big.jpg small.png sound.wav clip.mp4; do
    dd if=$file of=card.img bs=1M seek=$seek conv=notrunc status=none
    seek=$((seek + 1))
done
size_of() { stat -c %s "$1"; }

# listed ARGS...: the extensions of the listed files, in order, and the "left out" line.
listed() {
    run_tessora --cli --image card.img "$@"
    [[ $STATUS == 0 ]] || fail "$*: exit status $STATUS: $OUTPUT"
    LISTED=$(awk -F'\t' 'NF >= 6 { n = split($1, p, "."); print p[n] }' <<<"$OUTPUT" | tr '\n' ' ' | sed 's/ $//')
    LEFT_OUT=$(grep 'left out by' <<<"$OUTPUT" || true)
}
listed
expect_eq "everything" "jpg png wav mp4" "$LISTED"
expect_eq "everything: no line on what was left out" "" "$LEFT_OUT"
listed --types photo
expect_eq "--types photo" "jpg png" "$LISTED"
expect_eq "--types photo: left out" "2 files left out by --types/--min-size" "$LEFT_OUT"
listed --types=PNG,.mp4
expect_eq "--types=PNG,.mp4" "png mp4" "$LISTED"
listed --types audio,jpg
expect_eq "--types audio,jpg" "jpg wav" "$LISTED"
threshold=$(( $(size_of small.png) + 1 ))
listed --min-size "$threshold" --types photo
expect_eq "--min-size above the PNG, photos" "jpg" "$LISTED"
expect_eq "--min-size: left out" "3 files left out by --types/--min-size" "$LEFT_OUT"
listed --min-size 1G
expect_eq "--min-size 1G" "" "$LISTED"
expect_eq "--min-size 1G: left out" "4 files left out by --types/--min-size" "$LEFT_OUT"

# What is left out is not written, and the report lists only what was.
run_tessora --cli --image card.img --types video,photo --min-size 1K --out out
expect_eq "recovery of videos and photos: status" 0 "$STATUS"
expect_eq "recovery: final line" "Extracted 2 files to out" "$(tail -n 1 <<<"$OUTPUT")"
expect_eq "recovery: files written" "recovered_00001.jpg recovered_00004.mp4" \
    "$(cd out && ls *.jpg *.mp4 *.png *.wav 2>/dev/null | sort | tr '\n' ' ' | sed 's/ $//')"
cmp -s big.jpg out/recovered_00001.jpg || fail "recovery: the photo differs"
cmp -s clip.mp4 out/recovered_00004.mp4 || fail "recovery: the video differs"
expect_eq "recovery: report rows" 2 "$(($(wc -l <out/recovery-report.csv) - 1))"

# ---- The log beside the reports: the run's lines, its final line last; a second run never replaces it.
[[ -f out/recovery-log.txt ]] || fail "no log beside the report"
grep -q '^jpg\|^JPEG' out/recovery-log.txt || grep -q ': 1 file, ' out/recovery-log.txt ||
    fail "the log has no summary: $(cat out/recovery-log.txt)"
expect_eq "log: last line" "Extracted 2 files to out" "$(tail -n 1 out/recovery-log.txt)"
first_log=$(cat out/recovery-log.txt)
run_tessora --cli --image card.img --types wav --out out
# The final line names the report when it had to take a numbered name.
expect_eq "second run: final line" "Extracted 1 file to out; report recovery-report_2.csv" "$(tail -n 1 <<<"$OUTPUT")"
expect_eq "second run: the first log stays" "$first_log" "$(cat out/recovery-log.txt)"
expect_eq "second run: its own log" "Extracted 1 file to out; report recovery-report_2.csv" \
    "$(tail -n 1 out/recovery-log_2.txt)"
[[ -f out/recovery-report_2.csv ]] || fail "second run: no recovery-report_2.csv"

# ---- --quiet: errors and the final line only, in the output and on a terminal's progress line.
run_tessora --cli --quiet --image card.img
expect_eq "--quiet without --out" "0 Found 4 files" "$STATUS $OUTPUT"
run_tessora --cli --quiet --image card.img --types photo --out quiet
expect_eq "--quiet with --out" "0 Extracted 2 files to quiet" "$STATUS $OUTPUT"
run_tessora --cli --quiet --image nope.img --out quiet
expect_eq "--quiet, an error" "1 Error: Cannot open nope.img: No such file or directory" "$STATUS $OUTPUT"

finish

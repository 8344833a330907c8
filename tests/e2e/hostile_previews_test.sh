#!/usr/bin/env bash
# Previews of files that a card can hold to hurt the tool: a 2.4 KB PDF whose forms draw each other ten
# times, nine levels deep (10^9 rectangles for a renderer that follows every reference), between an
# ordinary photo and video. The previews are made in a confined worker process: the PDF's costs its
# preview only, the run goes on to recover every file, and Ctrl-C stops the run at once, the worker with it.
#
#   hostile_previews_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"
export LANGUAGE=en
convert=/usr/bin/convert
require_tools "$convert" ffmpeg qpdf

# evil_pdf FILE: a PDF whose page draws form 1 ten times, form 1 draws form 2 ten times, ... nine levels
# deep: 10^9 rectangles for a renderer that follows every reference.
evil_pdf() {
    local out=$1 body="" offsets=() n obj content i
    add() { offsets+=("${#body}"); body+="$1"; }
    body="%PDF-1.4"$'\n'
    add $'1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n'
    add $'2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n'
    content=""; for i in 1 2 3 4 5 6 7 8 9 10; do content+="/F Do "; done
    add "3 0 obj"$'\n'"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /F 5 0 R >> >> /Contents 4 0 R >>"$'\n'"endobj"$'\n'
    add "4 0 obj"$'\n'"<< /Length ${#content} >>"$'\n'"stream"$'\n'"$content"$'\n'"endstream"$'\n'"endobj"$'\n'
    for n in 5 6 7 8 9 10 11 12 13; do
        if ((n < 13)); then
            add "$n 0 obj"$'\n'"<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /XObject << /F $((n + 1)) 0 R >> >> /Length ${#content} >>"$'\n'"stream"$'\n'"$content"$'\n'"endstream"$'\n'"endobj"$'\n'
        else
            local leaf="0 0 1 rg 10 10 5 5 re f"
            add "$n 0 obj"$'\n'"<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Length ${#leaf} >>"$'\n'"stream"$'\n'"$leaf"$'\n'"endstream"$'\n'"endobj"$'\n'
        fi
    done
    local xref=${#body} count=$((${#offsets[@]} + 1))
    body+="xref"$'\n'"0 $count"$'\n'"0000000000 65535 f "$'\n'
    for obj in "${offsets[@]}"; do body+=$(printf '%010d 00000 n ' "$obj")$'\n'; done
    body+="trailer"$'\n'"<< /Size $count /Root 1 0 R >>"$'\n'"startxref"$'\n'"$xref"$'\n'"%%EOF"$'\n'
    printf '%s' "$body" > "$out"
}

evil_pdf evil.pdf
qpdf --check evil.pdf >/dev/null || fail "the drawing PDF is not a well-formed PDF"
"$convert" -size 800x600 plasma:fractal -seed 5 photo.jpg
ffmpeg -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=10 -pix_fmt yuv420p -c:v libx264 clip.mp4
truncate -s 6M card.img
dd if=photo.jpg of=card.img bs=1M seek=1 conv=notrunc status=none
dd if=evil.pdf of=card.img bs=1M seek=2 conv=notrunc status=none
dd if=clip.mp4 of=card.img bs=1M seek=3 conv=notrunc status=none

# workers: the preview workers this test's runs started (they work in its folder; other tests' may run).
workers() {
    local pid
    for pid in $(pgrep -f tessora-preview-worker || true); do
        [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == "$WORK" ]] && echo "$pid"
    done
    return 0
}
[[ -z $(workers) ]] || fail "a preview worker runs before the test"

run_tessora --cli --image card.img --previews previews --out out
expect_eq "exit status" 0 "$STATUS"
grep -qx "preview recovered_00002.pdf: not available" <<<"$OUTPUT" || fail "the PDF's preview: $OUTPUT"
grep -q "^preview recovered_00001.jpg: 720×540$" <<<"$OUTPUT" || fail "no photo preview: $OUTPUT"
grep -q "^preview recovered_00003.mp4: 320×240$" <<<"$OUTPUT" || fail "no video preview: $OUTPUT"
expect_eq "final line" "Extracted 3 files to out" "$(tail -n 1 <<<"$OUTPUT")"
cmp -s photo.jpg out/recovered_00001.jpg || fail "the photo differs"
cmp -s evil.pdf out/recovered_00002.pdf || fail "the PDF differs"
cmp -s clip.mp4 out/recovered_00003.mp4 || fail "the video differs"
[[ -z $(workers) ]] || fail "a preview worker outlived the run"

# Ctrl-C while the PDF's preview is being made: the run ends at once with 130 and leaves no worker.
# Job control, so that the background run does not start with SIGINT ignored as in a plain script.
set -m
"$TESSORA" --cli --image card.img --previews previews2 --out out2 >interrupted.txt 2>&1 &
run=$!
# The output is written in blocks to a file: the worker's start tells that the previews began, and the
# photo's takes a fraction of a second, the PDF's all of its ten.
for _ in $(seq 100); do
    [[ -n $(workers) ]] && break
    sleep 0.1
done
[[ -n $(workers) ]] || fail "the run started no preview worker"
sleep 1.5
kill -INT "$run"
for _ in $(seq 30); do
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$run" 2>/dev/null; then
    fail "Ctrl-C during a preview: the run still runs 3 s later"
    kill -KILL "$run"
fi
set +e
wait "$run"
status=$?
set -e
expect_eq "Ctrl-C during a preview: exit status" 130 "$status"
grep -q "^preview recovered_00001.jpg: 720×540$" interrupted.txt || fail "interrupted run: $(cat interrupted.txt)"
if grep -q "^preview recovered_00002.pdf" interrupted.txt; then fail "the PDF's preview ended before Ctrl-C"; fi
sleep 0.2
[[ -z $(workers) ]] || fail "Ctrl-C left a preview worker running"

finish

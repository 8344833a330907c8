#!/usr/bin/env bash
# Puts real PNG, GIF (still and animated), BMP, WebP, AVI, WAV, MP3, MP4, MOV, M4A and PDF files made by
# ImageMagick and ffmpeg on a FAT32 image (some deleted afterwards), recovers the image through the real
# executable, and checks that every file comes back byte for byte with its extension, type label and
# details in the listing and the report.
#
#   media_formats_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

convert=/usr/bin/convert
require_tools "$convert" ffmpeg mkfs.fat mcopy mdel
export MTOOLS_SKIP_CHECK=1

# A one-page PDF 1.4 with a correct cross-reference table, then an incremental update (a second
# body, table and end marker appended), as editors save them. (ImageMagick's PDF writer is disabled
# by the distribution's security policy.)
make_pdf() {
    local body="" xref offsets=() i
    local objects=(
        "<< /Type /Catalog /Pages 2 0 R >>"
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>"
        "<< /Length 35 >>"$'\n'"stream"$'\n'"BT /F1 12 Tf 20 50 Td (Tessora) Tj ET"$'\n'"endstream"
    )
    body="%PDF-1.4"$'\n'"%âãÏÓ"$'\n'
    for i in "${!objects[@]}"; do
        offsets+=("$(printf '%s' "$body" | wc -c)")
        body+="$((i + 1)) 0 obj"$'\n'"${objects[$i]}"$'\n'"endobj"$'\n'
    done
    local xref_at
    xref_at=$(printf '%s' "$body" | wc -c)
    xref="xref"$'\n'"0 5"$'\n'"0000000000 65535 f "$'\n'
    for i in "${offsets[@]}"; do xref+="$(printf '%010d' "$i") 00000 n "$'\n'; done
    body+="$xref""trailer"$'\n'"<< /Size 5 /Root 1 0 R >>"$'\n'"startxref"$'\n'"$xref_at"$'\n'"%%EOF"$'\n'
    local update_at
    update_at=$(printf '%s' "$body" | wc -c)
    body+="5 0 obj"$'\n'"<< /Producer (Tessora test) >>"$'\n'"endobj"$'\n'
    local xref2_at
    xref2_at=$(printf '%s' "$body" | wc -c)
    body+="xref"$'\n'"5 1"$'\n'"$(printf '%010d' "$update_at") 00000 n "$'\n'
    body+="trailer"$'\n'"<< /Size 6 /Root 1 0 R /Info 5 0 R /Prev $xref_at >>"$'\n'"startxref"$'\n'"$xref2_at"$'\n'"%%EOF"$'\n'
    printf '%s' "$body" >"$1"
}

mkdir files
"$convert" -seed 3 -size 320x200 plasma:fractal files/still.png
"$convert" -seed 4 -size 200x150 plasma:fractal files/still.gif
frames=()
for i in $(seq 12); do frames+=("xc:rgb($((i * 20)),$((250 - i * 20)),90)"); done
"$convert" -delay 10 -size 320x240 "${frames[@]}" files/animated.gif
"$convert" -seed 5 -size 257x131 plasma:fractal BMP3:files/picture.bmp
"$convert" -seed 6 -size 300x180 plasma:fractal -quality 80 files/picture.webp
make_pdf files/document.pdf
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mjpeg -q:v 5 files/clip.avi
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 files/tone.wav
ffmpeg -v error -f lavfi -i sine=frequency=330:duration=7 -c:a libmp3lame -b:a 128k files/song.mp3
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -pix_fmt yuv420p files/movie.mp4
ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mjpeg -q:v 5 files/camera.mov
ffmpeg -v error -f lavfi -i sine=frequency=550:duration=3 -c:a aac files/voice.m4a

mkfs.fat -F 32 -C -i 5eed0003 card.img 49152 >/dev/null
mmd -i card.img ::MEDIA
for f in files/*; do mcopy -i card.img "$f" "::MEDIA/$(basename "$f")"; done
mdel -i card.img ::MEDIA/animated.gif ::MEDIA/clip.avi ::MEDIA/song.mp3 ::MEDIA/camera.mov
image_sum=$(sha256sum <card.img)

export LANGUAGE=en
run_tessora --cli --image card.img --out out
expect_eq "exit status" 0 "$STATUS"
[[ $(sha256sum <card.img) == "$image_sum" ]] || fail "the image changed"

# Each original must come back exactly once, byte for byte, with the extension of its format.
declare -A recovered_by_sum=()
while IFS= read -r -d '' f; do
    [[ $f == *.csv ]] && continue
    recovered_by_sum[$(sha256sum <"$f" | cut -d' ' -f1)]=${f#out/}
done < <(find out -type f -print0)
for f in files/*; do
    sum=$(sha256sum <"$f" | cut -d' ' -f1)
    name=${recovered_by_sum[$sum]:-}
    if [[ -z $name ]]; then
        fail "$(basename "$f") was not recovered byte for byte"
        continue
    fi
    expect_eq "extension of $(basename "$f")" "${f##*.}" "${name##*.}"
done

# Listing lines (name TAB size TAB @offset TAB source TAB date TAB detail), by recovered name.
detail_of() {
    local sum name
    sum=$(sha256sum <"files/$1" | cut -d' ' -f1)
    name=${recovered_by_sum[$sum]:-missing}
    awk -F'\t' -v n="$name" '$1 == n { print $6 }' <<<"$OUTPUT"
}
expect_eq "GIF animation detail" "320×240 · 12 frames" "$(detail_of animated.gif)"
expect_eq "GIF still detail" "200×150" "$(detail_of still.gif)"
expect_eq "PNG detail" "320×200" "$(detail_of still.png)"
expect_eq "BMP detail" "257×131" "$(detail_of picture.bmp)"
expect_eq "WebP detail" "300×180" "$(detail_of picture.webp)"
expect_eq "WAV detail" "1 s" "$(detail_of tone.wav)"
expect_eq "AVI detail" "320×240 · 25 fps · 2 s" "$(detail_of clip.avi)"
expect_eq "MP3 detail" "7 s" "$(detail_of song.mp3)"
# Videos are described by their own index.
expect_eq "MP4 detail" "320×240 · H.264 · 2 s" "$(detail_of movie.mp4)"
[[ $(detail_of camera.mov) == "320×240 · MJPEG · 1 s"* ]] || fail "MOV detail: got [$(detail_of camera.mov)]"
[[ $(detail_of document.pdf) =~ ^PDF\ 1\.[0-9]$ ]] || fail "PDF detail: got [$(detail_of document.pdf)]"

for label in "PNG image: 1 file" "GIF image: 2 files" "BMP image: 1 file" "WebP image: 1 file" \
    "Video AVI: 1 file" "Audio WAV: 1 file" "Audio MP3: 1 file" "PDF document: 1 file" "Video MP4: 1 file" \
    "Video MOV: 1 file" "Audio M4A: 1 file"; do
    grep -q "^$label, " <<<"$OUTPUT" || fail "summary line '$label, ...' missing"
done

# The report carries the AVI frame verdict written while the file was copied.
avi_row=$(grep -F ";Video AVI;" out/recovery-report.csv || true)
[[ $avi_row == *";320×240 · 25 fps · 2 s · 50 frames verified" ]] || fail "AVI report row: [$avi_row]"

# Italian labels and verdict.
export LANGUAGE=it
run_tessora --cli --image card.img --out out-it
expect_eq "Italian exit status" 0 "$STATUS"
grep -q "^Immagine GIF: 2 file, " <<<"$OUTPUT" || fail "Italian GIF summary missing"
grep -q $'\t320×240 · 12 fotogrammi$' <<<"$OUTPUT" || fail "Italian GIF frame detail missing"
grep -qF "· 50 fotogrammi verificati" out-it/rapporto-recupero.csv || fail "Italian AVI verdict missing"

finish

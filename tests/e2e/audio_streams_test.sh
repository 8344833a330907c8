#!/usr/bin/env bash
# FLAC, Ogg (Vorbis, Opus, FLAC in Ogg, a Theora video), AAC in ADTS frames and AMR recordings made by
# ffmpeg, first on a raw image between JPEG photos and random bytes, then on a FAT32 card (4 KiB
# clusters) that was formatted again after they were copied, so that no directory tells where they are.
# Each comes back byte for byte with its extension and details, the photos around them too, and no file
# is started inside another.
#
#   audio_streams_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" ffmpeg perl openssl mkfs.fat mcopy cmp stat
export LANGUAGE=en TZ=UTC LC_ALL=C MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

mkdir files
# Music-like: a tone with pink noise; voice-like: a low tone with brown noise, at a telephone's rates.
music=(-f lavfi -i sine=frequency=330:duration=12 -f lavfi -i anoisesrc=d=12:c=pink:a=0.15:seed=1
       -filter_complex amix=inputs=2:duration=first)
voice=(-f lavfi -i sine=frequency=180:duration=11 -f lavfi -i anoisesrc=d=11:c=brown:a=0.3:seed=2
       -filter_complex amix=inputs=2:duration=first)
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff "${music[@]}" -ac 2 -ar 44100 -c:a flac files/song.flac
ff "${voice[@]}" -ac 1 -ar 16000 -c:a flac files/voice.flac
ff "${music[@]}" -ac 2 -ar 44100 -c:a libvorbis files/music.ogg
ff "${voice[@]}" -ac 1 -ar 16000 -c:a libopus -application voip -b:a 24k files/talk.opus
ff "${music[@]}" -ac 2 -ar 48000 -c:a flac -f ogg files/lossless.ogg
ff "${music[@]}" -ac 2 -ar 48000 -c:a aac files/song.aac
ff "${voice[@]}" -ac 1 -ar 22050 -c:a aac -b:a 32k -write_id3v2 1 -metadata title=Memo files/voice.aac
# This ffmpeg has no AMR encoder: 12.2 kbit/s and 23.85 kbit/s frames of random speech bits are made
# here, 550 of them (11 s), and ffmpeg's AMR muxer writes the files.
perl -e 'srand(7); print "#!AMR\n"; for (1..550) { print "\x3c", map { chr(int(rand(256))) } 1..31 }' >raw.amr
perl -e 'srand(8); print "#!AMR-WB\n"; for (1..550) { print "\x44", map { chr(int(rand(256))) } 1..60 }' >raw.awb
# A Theora video with its sound in the same Ogg stream of pages.
ff -f lavfi -i testsrc=size=160x120:rate=10 "${voice[@]}" -t 11 -c:v libtheora -c:a libvorbis files/film.ogv
ff -i raw.amr -c copy -f amr files/memo.amr
ff -i raw.awb -c copy -f amr files/wide.amr

audio=(song.flac voice.flac music.ogg talk.opus lossless.ogg song.aac voice.aac memo.amr wide.amr film.ogv)
# One photo before each of them.
photos=()
for i in "${!audio[@]}"; do
    "$CONVERT" -seed "$((40 + i))" -size "$((200 + 13 * i))x150" plasma: "files/photo$i.jpg"
    photos+=("photo$i.jpg")
done
declare -A details=(
    [song.flac]="12 s · 44.1 kHz" [voice.flac]="11 s · 16 kHz" [music.ogg]="12 s · Vorbis · 44.1 kHz"
    [talk.opus]="11 s · Opus" [lossless.ogg]="12 s · FLAC · 48 kHz" [song.aac]="12 s · 48 kHz · stereo"
    [voice.aac]="11 s · 22.05 kHz · mono" [memo.amr]="11 s" [wide.amr]="11 s"
    [film.ogv]="160×120 · Theora · Vorbis · 11 s"
)
declare -A types=(
    [flac]="Audio FLAC" [ogg]="Audio OGG" [opus]="Audio Opus" [aac]="Audio AAC" [amr]="Audio AMR" [ogv]="Video OGV"
)

# check_recovered WHERE: every file came back once, whole, under its own extension and with its details;
# nothing else was found.
check_recovered() {
    local where=$1 name found recovered line
    for name in "${audio[@]}" "${photos[@]}"; do
        found=""
        for recovered in out/*.*; do
            [[ $recovered == *.csv || $recovered == *.xml || $recovered == *.txt ]] && continue
            cmp -s "$recovered" "files/$name" && found=$recovered
        done
        if [[ -z $found ]]; then
            fail "$where: $name did not come back whole"
            continue
        fi
        expect_eq "$where: extension of $name" "${name##*.}" "${found##*.}"
        [[ $name == *.jpg ]] && continue
        line=$(grep -F ";$(basename "$found");" out/recovery-report.csv || true)
        expect_eq "$where: type of $name" "${types[${name##*.}]}" "$(cut -d';' -f3 <<<"$line")"
        expect_eq "$where: details of $name" "${details[$name]}" "$(cut -d';' -f9 <<<"$line")"
    done
    expect_eq "$where: files recovered" "$((${#audio[@]} + ${#photos[@]}))" "$(tail -n +2 out/recovery-report.csv | wc -l)"
}

# The raw image: random bytes, then photos and recordings in turn, each at a sector boundary and
# followed by random bytes up to the next one.
head -c $((1024 * 1024)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:audio-streams >noise.bin
NOISE_AT=0
noise() {
    dd if=noise.bin iflag=skip_bytes,count_bytes skip="$NOISE_AT" count="$1" status=none >>raw.img
    NOISE_AT=$(((NOISE_AT + $1 + 4093) % (512 * 1024)))
}
align() {
    local size
    size=$(stat -c %s raw.img)
    (((size % 512) == 0)) || noise $((512 - size % 512))
}
: >raw.img
noise 8192
for i in "${!audio[@]}"; do
    cat "files/photo$i.jpg" >>raw.img
    align
    noise $((512 * (i + 1)))
    cat "files/${audio[$i]}" >>raw.img
    align
done
noise 4096

run_tessora --cli --image raw.img --out out --quiet
expect_eq "raw image: exit status" 0 "$STATUS"
check_recovered "raw image"
# The audio and video filters take the new kinds from the kind table.
run_tessora --cli --image raw.img --out only-audio --types audio --quiet
expect_eq "audio only: exit status" 0 "$STATUS"
expect_eq "audio only: files" "$((${#audio[@]} - 1))" "$(tail -n +2 only-audio/recovery-report.csv | grep -c ';Audio ')"
expect_eq "audio only: other files" 0 "$(tail -n +2 only-audio/recovery-report.csv | grep -vc ';Audio ' || true)"
run_tessora --cli --image raw.img --out only-video --types video --quiet
expect_eq "video only: files" "Video OGV" "$(tail -n +2 only-video/recovery-report.csv | cut -d';' -f3)"

# The card: every file copied, then the card formatted again; the clusters keep the files' bytes.
rm -rf out
# Enough clusters of 4 KiB for FAT32 (mtools goes by the count); the image stays sparse.
mkfs.fat -F 32 -s 8 -C card.img 270000 >/dev/null
declare -A copied=()
i=0
for name in "${audio[@]}"; do
    mcopy -i card.img "files/photo$i.jpg" "::PHOTO$i.JPG"
    copied[$name]="$(tr a-z A-Z <<<"${name%.*}").$(tr a-z A-Z <<<"${name##*.}")"
    # Opus recordings often carry the ".ogg" of their container.
    [[ $name == talk.opus ]] && copied[$name]=TALK.OGG
    mcopy -i card.img "files/$name" "::${copied[$name]}"
    i=$((i + 1))
done

# While the directory is there, every recording comes back under its name.
run_tessora --cli --image card.img --out named --quiet
expect_eq "named card: exit status" 0 "$STATUS"
for name in "${audio[@]}"; do
    cmp -s "named/${copied[$name]}" "files/$name" || fail "named card: ${copied[$name]} did not come back whole"
done

mkfs.fat -F 32 -s 8 card.img >/dev/null

run_tessora --cli --image card.img --out out --quiet
expect_eq "card: exit status" 0 "$STATUS"
check_recovered "reformatted card"

finish

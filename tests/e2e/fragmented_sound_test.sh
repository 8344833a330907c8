#!/usr/bin/env bash
# Sound in two pieces on media without a FAT: WAVs written by FFmpeg (speech-like and music-like, 16-bit
# stereo at 44.1 and 48 kHz, one of 24 bits) cut at a cluster boundary with random bytes, a photo, zeros or the middle of
# another recording between their pieces, first on a raw image, then on a FAT32 card (mkfs.fat) whose FAT
# and root directory were wiped, its boot sector kept. Every one comes back byte for byte and says it was
# reassembled; the photo between two pieces is found; a whole sound is left as it is; a sound whose rest
# is gone is not passed off as whole.
#
#   fragmented_sound_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" ffmpeg openssl mkfs.fat mcopy dd cmp head tail stat grep
export LANGUAGE=en TZ=UTC LC_ALL=C MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 MTOOLS_SKIP_CHECK=1
CLUSTER=4096

mkdir files
# Speech-like: band-limited noise in syllables; music-like: notes and chords.
speech() { # speech NAME SEED RATE SECONDS [BITS]
    local bits=${5:-16} format=s16
    ((bits == 16)) || format=s32
    ffmpeg -nostdin -v error -f lavfi -i "anoisesrc=color=pink:seed=$2:amplitude=0.5:sample_rate=$3:duration=$4" \
        -f lavfi -i "anoisesrc=color=pink:seed=$(($2 + 1)):amplitude=0.5:sample_rate=$3:duration=$4" \
        -filter_complex "[0][1]amerge=inputs=2,bandpass=f=900:width_type=h:w=1500,volume='0.15+0.85*pow(abs(sin(PI*2.7*t)),2)':eval=frame,aformat=sample_fmts=$format:channel_layouts=stereo" \
        -c:a "pcm_s${bits}le" "files/$1"
}
music() { # music NAME BASE RATE SECONDS
    ffmpeg -nostdin -v error -f lavfi \
        -i "aevalsrc='0.3*sin(2*PI*$2*pow(2,floor(mod(t*3,8))/12)*t)+0.2*sin(2*PI*1.5*$2*t)*(0.6+0.4*sin(PI*t))|0.25*sin(2*PI*1.26*$2*pow(2,floor(mod(t*2,5))/12)*t)+0.2*sin(2*PI*1.89*$2*t)':s=$3:d=$4" \
        -c:a pcm_s16le "files/$1"
}
speech speech1.wav 7 44100 14
music music1.wav 220 48000 15
speech speech2.wav 21 48000 12
music music2.wav 196 44100 20
speech cut.wav 40 44100 8
music card1.wav 247 44100 16
speech card2.wav 33 48000 11
speech other.wav 51 44100 6
# As field recorders write them.
speech deep.wav 60 48000 9 24
music music3.wav 262 44100 12
music whole.wav 175 48000 9
"$CONVERT" -seed 90 -size 200x150 plasma: +noise Random files/between.jpg
"$CONVERT" -seed 91 -size 180x140 plasma: +noise Random files/card.jpg

make_noise fragmented-sound
# The cluster boundary at `percent` of the file.
split_of() { echo $(($(size_of "$1") * $2 / 100 / CLUSTER * CLUSTER)); }

# --- A raw image ---
: >card.img
noise $((4 * CLUSTER))
between() { # between KIND: what lies between two pieces
    case $1 in
        random) noise $((5 * CLUSTER)) ;;
        photo) cat files/between.jpg >>card.img && align && noise "$CLUSTER" ;;
        zeros) head -c $((3 * CLUSTER)) /dev/zero >>card.img ;;
        # The middle of another recording, without its header: it sounds too.
        sound) dd if=files/other.wav bs=$CLUSTER skip=20 count=7 status=none >>card.img ;;
    esac
}
put_in_two() { # put_in_two FILE PERCENT BETWEEN
    local split
    split=$(split_of "$1" "$2")
    head -c "$split" "$1" >>card.img
    between "$3"
    tail -c +$((split + 1)) "$1" >>card.img
    align
    noise "$CLUSTER"
}
put_in_two files/speech1.wav 40 random
put_in_two files/music1.wav 55 photo
put_in_two files/speech2.wav 30 zeros
put_in_two files/music2.wav 70 random
put_in_two files/music3.wav 45 sound
put_in_two files/deep.wav 50 random
# A whole sound, left as it is.
cat files/whole.wav >>card.img
align
noise "$CLUSTER"
head -c "$(split_of files/cut.wav 50)" files/cut.wav >>card.img
noise $((8 * CLUSTER))

run_tessora --cli --image card.img --out out --quiet
expect_eq "exit status" 0 "$STATUS"
comes_back() { # comes_back FOLDER FILE...
    local folder=$1 original recovered found
    shift
    for original in "$@"; do
        found=""
        for recovered in "$folder"/*; do
            [[ -f $recovered ]] && cmp -s "$recovered" "$original" && found=$recovered
        done
        [[ -n $found ]] || fail "$(basename "$original") did not come back whole from $folder"
    done
}
comes_back out files/speech1.wav files/music1.wav files/speech2.wav files/music2.wav files/music3.wav \
    files/deep.wav files/whole.wav files/between.jpg
expect_eq "sounds reassembled" 6 "$(grep -c 'reassembled from 2 pieces by content' out/recovery-report.csv)"
# The sound whose second half was overwritten says so, and is not reassembled with foreign bytes.
expect_eq "sounds broken off" 1 "$(grep -cE 'breaks off at about [0-9]+%: its rest was not found' out/recovery-report.csv)"

# --- A FAT32 card (4 KiB clusters) whose FAT and root directory were wiped ---
rm -f card.img
mkfs.fat -F 32 -S 512 -s 8 -C card.img $((272 * 1024)) >/dev/null
mcopy -i card.img files/card.jpg ::CARD.JPG
reserved=$(od -An -tu2 -j14 -N2 card.img | tr -d ' ')
fats=$(od -An -tu1 -j16 -N1 card.img | tr -d ' ')
fat_sectors=$(od -An -tu4 -j36 -N4 card.img | tr -d ' ')
data=$(((reserved + fats * fat_sectors) * 512))
cluster_at() { echo $((data + ($1 - 2) * CLUSTER)); }
place() { # place FILE FROM LENGTH CLUSTER
    dd if="$1" of=card.img bs=1 iflag=skip_bytes,count_bytes skip="$2" count="$3" seek="$(cluster_at "$4")" \
        oflag=seek_bytes conv=notrunc status=none
}
# card1.wav: 60% at cluster 100, the rest at cluster 1100, the photo at cluster 700; card2.wav: 35% at
# cluster 2500, the rest after 9 free clusters of random bytes.
split=$(split_of files/card1.wav 60)
place files/card1.wav 0 "$split" 100
place files/card1.wav "$split" $(($(size_of files/card1.wav) - split)) 1100
place files/card.jpg 0 "$(size_of files/card.jpg)" 700
split=$(split_of files/card2.wav 35)
place files/card2.wav 0 "$split" 2500
dd if=noise.bin of=card.img bs=$CLUSTER count=9 seek=$(($(cluster_at $((2500 + split / CLUSTER))) / CLUSTER)) \
    conv=notrunc status=none
place files/card2.wav "$split" $(($(size_of files/card2.wav) - split)) $((2500 + split / CLUSTER + 9))
# Both FATs and the root directory (cluster 2) wiped, the boot sector kept.
dd if=/dev/zero of=card.img bs=512 seek="$reserved" count=$((fats * fat_sectors)) conv=notrunc status=none
dd if=/dev/zero of=card.img bs=$CLUSTER seek=$((data / CLUSTER)) count=1 conv=notrunc status=none

run_tessora --cli --image card.img --out fat --quiet
expect_eq "exit status on the card" 0 "$STATUS"
comes_back fat files/card1.wav files/card2.wav files/card.jpg
expect_eq "sounds reassembled on the card" 2 "$(grep -c 'reassembled from 2 pieces by content' fat/recovery-report.csv)"

finish

#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz and runs each for the given number of seconds (default 60).
# Usage: fuzz/run.sh [seconds] [target...]      targets: fuzz_<name> for each fuzz/fuzz_<name>.cpp (default: all)
# Seeds for a target come from fuzz/seeds_<name>.sh DIR when that script exists.
# Corpora grow in build-fuzz/corpus/<target>; crash inputs land in build-fuzz/crashes/<target>.
# FUZZ_FLAGS adds libFuzzer flags, e.g. FUZZ_FLAGS="-fork=1 -ignore_crashes=1" to go on past known crashes.
set -euo pipefail

seconds="${1:-60}"
shift || true
targets=("$@")
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$root"/fuzz/fuzz_*.cpp; do
        name="$(basename "$source" .cpp)"
        case "$name" in fuzz_alloc | fuzz_media) ;; *) targets+=("$name") ;; esac
    done
fi
build="$root/build-fuzz"
convert=/usr/bin/convert

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
        -DTESSORA_FUZZ=ON -DTESSORA_TESTS=OFF -DTESSORA_ENGINE_ONLY=ON
fi
ninja -C "$build" -j2 "${targets[@]}"

# Seeds: a few real JPEGs (baseline, progressive, one with an EXIF thumbnail, one behind 512 bytes of
# other data so that the carver's second offset sees a picture).
seeds="$build/seeds"
if [ ! -f "$seeds/.done" ]; then
    rm -rf "$seeds"
    mkdir -p "$seeds/jpeg" "$seeds/block_reader"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    "$convert" -size 64x48 plasma: -quality 85 "$seeds/jpeg/plasma.jpg"
    "$convert" -size 32x24 gradient:red-blue -interlace JPEG "$seeds/jpeg/progressive.jpg"
    "$convert" -size 16x16 xc:gray -sampling-factor 2x2 -define jpeg:restart-interval=1 "$seeds/jpeg/restart.jpg"
    "$convert" -size 160x120 plasma: -resize 64x48 -quality 70 "$work/thumb.jpg"
    "$convert" -size 96x64 plasma: "$seeds/jpeg/exif.jpg"
    if command -v exiftool > /dev/null; then
        exiftool -q -overwrite_original -Make=FuzzCam -Model=F1 "-ThumbnailImage<=$work/thumb.jpg" "$seeds/jpeg/exif.jpg"
    fi
    { head -c 512 /dev/zero | tr '\0' '\141'; cat "$seeds/jpeg/plasma.jpg"; } > "$seeds/jpeg/at512.bin"
    cp "$seeds/jpeg/plasma.jpg" "$seeds/jpeg/exif.jpg" "$seeds/block_reader/"
    head -c 6000 /dev/urandom > "$seeds/block_reader/random6000.bin"
    head -c 700 /dev/urandom > "$seeds/block_reader/random700.bin"
    touch "$seeds/.done"
fi
for target in "${targets[@]}"; do
    name="${target#fuzz_}"
    if [ -x "$root/fuzz/seeds_$name.sh" ] && [ ! -f "$seeds/$name/.done" ]; then
        mkdir -p "$seeds/$name"
        "$root/fuzz/seeds_$name.sh" "$seeds/$name"
        touch "$seeds/$name/.done"
    fi
done

# The first line that names a fault in a target's output for one input, numbers blanked.
fault_of() {
    "$build/fuzz/$1" "$2" 2>&1 | grep -m1 -E "invariant failed|runtime error|ERROR: (AddressSanitizer|LeakSanitizer)|ERROR: libFuzzer: (timeout|out-of-memory)" |
        sed -E 's/==[0-9]+==//; s/[0-9]{3,}/N/g' || true
}

status=0
for target in "${targets[@]}"; do
    name="${target#fuzz_}"
    corpus="$build/corpus/$name"
    crashes="$build/crashes/$name"
    mkdir -p "$corpus" "$crashes"

    # Inputs that once found a fault: each must run clean once the fault is fixed.
    recorded="$root/tests/data/malformed/$name"
    for input in "$recorded"/*; do
        [ -f "$input" ] || continue
        fault="$(fault_of "$target" "$input")"
        if [ -n "$fault" ]; then
            status=1
            echo "!! ${input#"$root"/} still fails: $fault"
        fi
    done

    max_len=65536
    [ "$name" = block_reader ] && max_len=16384
    echo "== $target for ${seconds}s (corpus $corpus)"
    # shellcheck disable=SC2086
    if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$crashes/" ${FUZZ_FLAGS:-} "$corpus" $(ls -d "$seeds/$name" 2>/dev/null) \
        2> "$build/$target.log"; then
        status=1
    fi
    grep -E "stat::number_of_executed_units|stat::average_exec_per_sec" "$build/$target.log" || true
    echo "   corpus: $(find "$corpus" -type f | wc -l) inputs"
    # Crash inputs of earlier runs whose fault has been fixed since run clean now: drop them. The first
    # input of each fault still open is recorded with the test suite's inputs, whose replay then fails
    # until the fault is fixed and keeps it fixed afterwards.
    faults=""
    declare -A recordedFault=()
    for input in "$crashes"/*; do
        [ -f "$input" ] || continue
        fault="$(fault_of "$target" "$input")"
        if [ -z "$fault" ]; then rm -f "$input"; continue; fi
        faults+="$fault"$'\n'
        if [ -z "${recordedFault[$fault]:-}" ]; then
            recordedFault[$fault]=1
            mkdir -p "$recorded"
            cp -n "$input" "$recorded/$(basename "$input").bin"
        fi
    done
    unset recordedFault
    if [ -n "$faults" ]; then
        status=1
        echo "!! crash inputs in $crashes, by fault (one of each recorded in ${recorded#"$root"/}):"
        printf '%s' "$faults" | sort | uniq -c | sed 's/^/   /'
    fi
done
exit $status

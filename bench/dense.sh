#!/usr/bin/env bash
# Times a full scan of media full of one hostile structure against `cat` of the same image.
# Usage: bench/dense.sh [pattern...]   (default: all; DENSE_BYTES sets the image size, default 64 MiB;
# DENSE_TIMEOUT the seconds a scan may take before it counts as failed, default 600)
# Patterns: pdf zip-descriptor zip-chain gif-chain png-chain ole ts-pat fat-boot (see scan_bench.cpp), and
# on demand fat-entries: 2 million directory entries that all name data on the media, 20 to a cluster
# (the entry table keeps one per cluster once they would take an eighth of the media).
# Exits 1 when a scan takes more than 3 times its plain read, or times out.
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
bytes="${DENSE_BYTES:-67108864}"
limit="${DENSE_TIMEOUT:-600}"
patterns=("$@")
[ ${#patterns[@]} -gt 0 ] || patterns=(pdf zip-descriptor zip-chain gif-chain png-chain ole ts-pat fat-boot)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DTESSORA_BENCH=ON -DTESSORA_TESTS=OFF -DTESSORA_ENGINE_ONLY=ON > /dev/null
ninja -C "$build" -j2 scan_bench > /dev/null
bench="$build/bench/scan_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

status=0
printf '%-16s %10s %10s %8s\n' pattern "cat s" "scan s" ratio
for pattern in "${patterns[@]}"; do
    image="$work/$pattern.img"
    "$bench" dense "$pattern" "$image" "$bytes"
    cat "$image" > /dev/null
    best_cat=""
    for _ in 1 2 3; do
        t0=$(now); cat "$image" > /dev/null; t1=$(now)
        t=$(calc "$t1 - $t0")
        if [ -z "$best_cat" ] || awk "BEGIN { exit !($t < $best_cat) }"; then best_cat=$t; fi
    done
    t0=$(now)
    if timeout "$limit" "$bench" scan "$image" > "$work/scan.out"; then
        t1=$(now)
        scan=$(calc "$t1 - $t0")
        ratio=$(calc "$scan / $best_cat")
        printf '%-16s %10.3f %10.3f %8.2f\n' "$pattern" "$best_cat" "$scan" "$ratio"
        awk "BEGIN { exit !($ratio > 3) }" && status=1
    else
        printf '%-16s %10.3f %10s %8s\n' "$pattern" "$best_cat" "timeout" "-"
        status=1
    fi
    rm -f "$image"
done
exit $status

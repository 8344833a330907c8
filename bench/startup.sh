#!/usr/bin/env bash
# Times the command line's start-up: `tessora --cli --image` on a 1 MiB image of zeros against /bin/true,
# side by side. The command line loads neither Qt nor the decoder libraries; the target is within about
# 30 ms of /bin/true.
# Usage: bench/startup.sh [TESSORA_EXECUTABLE]      (default: build/tessora)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tessora=$(realpath "${1:-$root/build/tessora}")
runs=50
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
truncate -s 1M "$work/small.img"
cd "$work"
"$tessora" --cli --image small.img >/dev/null

if command -v farm-bench >/dev/null; then
    exec farm-bench -n "$runs" --vs /bin/true -- "$tessora" --cli --image small.img
fi
# Without farm-bench: the wall time of a loop of runs of each, in milliseconds per run.
per_run() {
    local start end i
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 1000))
}
cli=$(per_run "$tessora" --cli --image small.img)
true_run=$(per_run /bin/true)
printf 'tessora --cli --image: %d.%03d ms a run\n/bin/true:             %d.%03d ms a run\n' \
    $((cli / 1000)) $((cli % 1000)) $((true_run / 1000)) $((true_run % 1000))

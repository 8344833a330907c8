#!/usr/bin/env bash
# Interrupts through the real executable: SIGINT, SIGTERM and SIGHUP during the scan and during the
# recovery end the run with 128 + the signal's number and the "cancelled" line, leave no partly
# written file, and keep the files written before; a signal ignored at start stays ignored.
#
#   cli_interrupt_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"
export LANGUAGE=en

convert=/usr/bin/convert
require_tools "$convert" ffmpeg
# Job control, so that background runs do not start with SIGINT ignored as in a plain script.
set -m

# start_tessora ARGS...: runs the executable in the background with stdout in out.txt; sets PID.
start_tessora() {
    "$TESSORA" "$@" >out.txt 2>err.txt &
    PID=$!
}

# stop_tessora SIGNAL: sends it and waits; sets STATUS.
stop_tessora() {
    kill -s "$1" "$PID"
    set +e
    wait "$PID"
    STATUS=$?
    set -e
}

# wait_for PATH: until the file exists (at most 30 s).
wait_for() {
    local i
    for ((i = 0; i < 3000; ++i)); do
        [[ -e $1 ]] && return 0
        sleep 0.01
    done
    fail "$1 never appeared"
    return 1
}

# wait_for_handlers PID SIGNAL_NUMBER...: until the process has taken over every one of those signals
# (at most 30 s): its main thread blocks them and a watcher thread waits for them, so they show in the
# main thread's blocked mask. A signal sent before would find the default action. The program starts in a moment on an
# idle machine, but loading its libraries can take seconds on a busy one.
wait_for_handlers() {
    local pid=$1 i mask number all
    shift
    for ((i = 0; i < 3000; ++i)); do
        mask=$(awk '$1 == "SigBlk:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        if [[ -n $mask ]]; then
            all=1
            for number in "$@"; do
                (( (16#$mask >> (number - 1)) & 1 )) || all=0
            done
            (( all )) && return 0
        fi
        sleep 0.01
    done
    fail "process $pid never took over signals $*"
    return 1
}

# During the scan: 64 GiB of nothing take far longer to scan than the test waits.
truncate -s 64G blank.img
for signal in INT:130 TERM:143 HUP:129; do
    name=${signal%%:*}
    rm -rf out
    start_tessora --cli --image blank.img --out out
    wait_for_handlers "$PID" 1 2 15
    stop_tessora "$name"
    expect_eq "SIG$name during the scan: exit status" "${signal##*:}" "$STATUS"
    expect_eq "SIG$name during the scan: output" "Error: Operation cancelled." "$(cat out.txt)"
    expect_eq "SIG$name during the scan: nothing written" "" "$(ls -A out 2>&1)"
done

# A background job started with SIGHUP ignored (as nohup does) keeps ignoring it.
(
    trap '' HUP
    exec "$TESSORA" --cli --image blank.img >out.txt 2>err.txt
) &
PID=$!
# The run catches SIGINT and SIGTERM; SIGHUP, ignored at its start, it leaves alone.
wait_for_handlers "$PID" 2 15
kill -s HUP "$PID"
sleep 0.3
kill -0 "$PID" 2>/dev/null || fail "an ignored SIGHUP ended the run"
stop_tessora TERM
expect_eq "ignored SIGHUP, then SIGTERM: exit status" 143 "$STATUS"

# During the recovery: a photo, then a WAV whose recorder never wrote its final size, so that it
# runs to the end of the 1 GiB media and takes a while to write.
"$convert" -size 64x48 gradient:red-blue photo.jpg
ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 1 cut.wav
truncate -s 1G card.img
dd if=photo.jpg of=card.img bs=1M seek=1 conv=notrunc status=none
dd if=cut.wav of=card.img bs=1M seek=4 conv=notrunc status=none
printf '\0\0\0\0' | dd of=card.img bs=1 seek=$((4 * 1048576 + 4)) conv=notrunc status=none
rm -rf out
start_tessora --cli --image card.img --out out
wait_for out/recovered_00002.wav
stop_tessora TERM
expect_eq "SIGTERM during the recovery: exit status" 143 "$STATUS"
grep -q $'^recovered_00002.wav\t' out.txt || fail "the listing printed before the interrupt is missing: $(cat out.txt)"
expect_eq "SIGTERM during the recovery: last line" \
    "Error: Operation cancelled. (1 complete file in out, listed in out/recovery-report.csv)" "$(tail -n 1 out.txt)"
grep -q $'^;recovered_00001.jpg;' out/recovery-report.csv ||
    fail "the report does not list the photo finished before the interrupt: $(cat out/recovery-report.csv 2>&1)"
! grep -q 'recovered_00002.wav' out/recovery-report.csv || fail "the report lists the WAV cut off by the interrupt"
[[ ! -e out/recovered_00002.wav ]] || fail "the WAV cut off by the interrupt was left behind ($(stat -c %s out/recovered_00002.wav) bytes)"
cmp -s photo.jpg out/recovered_00001.jpg || fail "the photo written before the interrupt did not stay whole"

finish

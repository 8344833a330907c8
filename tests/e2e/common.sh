# Shared helpers for the end-to-end scripts; sourced with the script's own arguments, not run.
#
# Takes the executable under test from the first argument (TESSORA), sets up and enters WORK, a
# temporary folder removed on exit, and a configuration folder of its own so that a language saved
# in the user's settings cannot override the LANGUAGE a test asks for.

if [[ $# -lt 1 ]]; then
    echo "usage: $0 TESSORA_EXECUTABLE ..." >&2
    exit 2
fi
TESSORA=$(realpath "$1")
[[ -x $TESSORA ]] || { echo "FAIL: $TESSORA is not an executable" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-e2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_HOME"
unset LC_ALL LC_MESSAGES LANG
cd "$WORK"

FAILURES=0

# Exit status that CTest reports as a skipped test (SKIP_RETURN_CODE).
SKIP_STATUS=77

# require_tools TOOL...: skips the whole script when one of the tools is not installed.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing" >&2; exit "$SKIP_STATUS"; }
    done
}

fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
    if [[ $2 != "$3" ]]; then
        fail "$1: expected [$2], got [$3]"
    fi
}

# Runs the executable with the remaining arguments in the current folder; sets OUTPUT and STATUS.
run_tessora() {
    set +e
    OUTPUT=$("$TESSORA" "$@" 2>&1)
    STATUS=$?
    set -e
}

# mount_on_loop IMAGE: attaches IMAGE to a loop device (LOOP) and mounts it through the exFAT FUSE driver
# at $WORK/mnt; both are undone on exit. False when either is refused. Needs root.
LOOP=""
mount_on_loop() {
    mkdir -p "$WORK/mnt"
    trap 'if mountpoint -q "$WORK/mnt" 2>/dev/null; then umount "$WORK/mnt" || true; fi
          if [[ -n $LOOP ]]; then losetup -d "$LOOP" || true; fi
          rm -rf "$WORK"' EXIT
    LOOP=$(losetup -f --show "$1" 2>/dev/null) || { LOOP=""; return 1; }
    mount.exfat-fuse "$LOOP" "$WORK/mnt" >/dev/null 2>&1
}

# unmount_loop: the mount and the loop device of mount_on_loop, undone now.
unmount_loop() {
    umount "$WORK/mnt"
    losetup -d "$LOOP"
    LOOP=""
}

size_of() { stat -c %s "$1"; }

# Stale data for images built piece by piece: the same bytes on every run (AES-CTR over zeros, keyed by
# PASS), so that an image is the same every time.   make_noise PASS
make_noise() {
    head -c $((1024 * 1024)) /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass pass:"$1" >noise.bin
    NOISE_AT=0
}
# Appends COUNT bytes of that data to card.img.   noise COUNT
noise() {
    dd if=noise.bin iflag=skip_bytes,count_bytes skip="$NOISE_AT" count="$1" status=none >>card.img
    NOISE_AT=$(((NOISE_AT + $1) % (512 * 1024)))
}
# That data up to card.img's next boundary of CLUSTER bytes.
align() {
    local size pad
    size=$(size_of card.img)
    pad=$(((CLUSTER - size % CLUSTER) % CLUSTER))
    ((pad == 0)) || noise "$pad"
}

finish() {
    if ((FAILURES > 0)); then
        echo "$FAILURES check(s) failed in $(basename "$0")" >&2
        exit 1
    fi
    echo "$(basename "$0"): all checks passed"
}

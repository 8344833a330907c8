# Shared helpers for the end-to-end scripts; sourced, not run.
#
# Sets up WORK, a temporary folder removed on exit, and a configuration folder of its own so
# that a language saved in the user's settings cannot override the LANGUAGE a test asks for.

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessora-e2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME=$WORK/config
mkdir -p "$XDG_CONFIG_HOME"
unset LC_ALL LC_MESSAGES LANG

FAILURES=0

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

finish() {
    if ((FAILURES > 0)); then
        echo "$FAILURES check(s) failed in $(basename "$0")" >&2
        exit 1
    fi
    echo "$(basename "$0"): all checks passed"
}

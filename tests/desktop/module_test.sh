#!/usr/bin/env bash
# The executable without Qt and the decoder libraries: none of them is NEEDED by it or by what it needs, a
# command-line run loads none of them, and the desktop module (the window, the snapshot mode, the preview
# writer) is loaded only for the window and "--previews", from beside the executable in the build tree and
# from the library folder when installed, never from the working folder. Without its module, or with one of
# another build, the program says why and ends with status 1.
#
#   module_test.sh TESSORA_EXECUTABLE MODULE STALE_MODULE BUILD_DIR INSTALL_LIBDIR
set -euo pipefail
# Before common.sh enters its temporary folder.
module=$(realpath "$2")
stale=$(realpath "$3")
build=$(realpath "$4")
libdir=$5
source "$(dirname "$0")/../e2e/common.sh"
require_tools readelf ldd

# What the command line must not bring in: Qt, FFmpeg, LibRaw, libheif, libexif, Poppler.
readonly heavy='libQt6|libav(codec|format|util)|libsw(scale|resample)|libraw|libheif|libexif|libpoppler'

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# The pattern finds them where they belong: in the module.
for library in libQt6Widgets libavcodec libraw libheif libpoppler-qt6; do
    grep -q "^$library" <<<"$(needed "$module")" || fail "the module does not need $library: $(needed "$module" | tr '\n' ' ')"
done
found=$(needed "$TESSORA" | grep -E "$heavy" || true)
expect_eq "heavy libraries NEEDED by the executable" "" "$found"
found=$(ldd "$TESSORA" | grep -E "$heavy" || true)
expect_eq "heavy libraries ldd finds for the executable" "" "$found"

# loaded_by LABEL COMMAND...: runs the command with the dynamic loader's log of the files it opens; sets
# OUTPUT and STATUS as run_tessora does, and LOADED to the paths of the loaded files, one a line.
loaded_by() {
    local log=$WORK/ld-$1
    shift
    rm -f "$log".*
    set +e
    OUTPUT=$(LD_DEBUG=files LD_DEBUG_OUTPUT=$log "$@" 2>&1)
    STATUS=$?
    set -e
    LOADED=$(cat "$log".* | sed -n 's/.*calling init: //p' | sort -u)
}

truncate -s 1M empty.img
# A card holding one photo, when ImageMagick is there to make it.
photo=""
if [[ -x /usr/bin/convert ]]; then
    /usr/bin/convert -size 64x48 xc:orange photo.jpg
    cp photo.jpg photo.img
    truncate -s 1M photo.img
    photo=photo.img
fi

# Runs that need no window or preview: no module, no heavy library.
for args in "--cli --image empty.img" "--cli --image empty.img --out out/cli" "--help" "--version" \
    "--cli --image missing.img"; do
    # shellcheck disable=SC2086
    loaded_by plain "$TESSORA" $args
    [[ -n $LOADED ]] || fail "$args: the loader's log is empty"
    found=$(grep -E "$heavy|tessora-desktop" <<<"$LOADED" || true)
    expect_eq "$args: heavy libraries loaded" "" "$found"
done
# Without a desktop session the window is not tried: the usage line, status 2, no module.
loaded_by nodisplay env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$TESSORA"
expect_eq "no desktop session: exit status" 2 "$STATUS"
grep -q -- '--cli --image' <<<"$OUTPUT" || fail "no desktop session: no usage line: $OUTPUT"
expect_eq "no desktop session: module loaded" "" "$(grep -E "$heavy|tessora-desktop" <<<"$LOADED" || true)"

# check_previews WHERE EXECUTABLE MODULE: "--previews" through EXECUTABLE loads MODULE and writes the photo's preview.
check_previews() {
    local where=$1 executable=$2 wanted=$3 image=${photo:-empty.img}
    rm -rf "out/$where"
    LANGUAGE=en loaded_by "previews-$where" "$executable" --cli --image "$image" --previews "out/$where"
    expect_eq "$where: --previews exit status" 0 "$STATUS"
    grep -qxF "$wanted" <<<"$LOADED" || fail "$where: --previews did not load $wanted: $(grep tessora <<<"$LOADED")"
    [[ -d out/$where ]] || fail "$where: --previews did not create its folder"
    if [[ -n $photo ]]; then
        grep -qE '^preview [^ ]+: 64×48$' <<<"$OUTPUT" || fail "$where: no preview line of the photo: $OUTPUT"
        expect_eq "$where: previews written" 1 "$(find "out/$where" -name '*.png' | wc -l)"
    fi
}
check_previews build "$TESSORA" "$module"

# The window opens through the module (an off-screen one here) and keeps running until it is closed.
loaded_by window env QT_QPA_PLATFORM=offscreen timeout 3 "$TESSORA"
expect_eq "window: exit status (stopped by timeout)" 124 "$STATUS"
grep -qxF "$module" <<<"$LOADED" || fail "window: the module was not loaded: $OUTPUT"
grep -q 'libQt6Widgets' <<<"$LOADED" || fail "window: Qt Widgets was not loaded"

# Installed: the executable finds the module in its library folder, not the one of the build tree.
cmake --install "$build" --prefix "$WORK/installed" >/dev/null
installed_module=$WORK/installed/$libdir/tessora/tessora-desktop.so
[[ -f $installed_module ]] || fail "the module was not installed as $installed_module"
check_previews installed "$WORK/installed/bin/tessora" "$installed_module"

# run_in FOLDER COMMAND...: the command run in FOLDER; sets OUTPUT and STATUS as run_tessora does.
run_in() {
    local folder=$1
    shift
    set +e
    OUTPUT=$(cd "$folder" && "$@" 2>&1)
    STATUS=$?
    set -e
}

# A copy of the executable without its module, started from the build folder where one lies and with
# the loader's path pointing there: the module is looked for beside the copy and in its library folder only.
mkdir alone
cp "$TESSORA" alone/tessora
alone=$WORK/alone/tessora
run_in "$build" env LANGUAGE=en LD_LIBRARY_PATH="$build" "$alone" --cli --image "$WORK/empty.img" --previews "$WORK/out/alone"
expect_eq "no module: --previews exit status" 1 "$STATUS"
grep -qE "^Error: Cannot load the previews module: $WORK/lib[^ ]*/tessora/tessora-desktop\.so: cannot open shared object file" \
    <<<"$OUTPUT" || fail "no module: --previews error line: $OUTPUT"
[[ ! -e out/alone ]] || fail "no module: the previews folder was created"
run_in "$WORK" env LANGUAGE=it "$alone" --cli --image empty.img --previews out/alone
expect_eq "no module, Italian: --previews exit status" 1 "$STATUS"
grep -q "^Errore: Impossibile caricare il modulo delle anteprime: " <<<"$OUTPUT" ||
    fail "no module, Italian: --previews error line: $OUTPUT"
for mode in --snapshot=$WORK/alone.png ""; do
    run_in "$build" env LANGUAGE=en QT_QPA_PLATFORM=offscreen "$alone" ${mode:+"$mode"}
    expect_eq "no module: '$mode' exit status" 1 "$STATUS"
    grep -q "^Error: Cannot load the window's module: .*tessora-desktop\.so" <<<"$OUTPUT" ||
        fail "no module: '$mode' error line: $OUTPUT"
done
[[ ! -e $WORK/alone.png ]] || fail "no module: a snapshot was written"

# A module of another build beside the executable is refused, not called.
cp "$stale" alone/tessora-desktop.so
run_in "$WORK" env LANGUAGE=en "$alone" --cli --image empty.img --previews out/stale
expect_eq "stale module: --previews exit status" 1 "$STATUS"
grep -qE "^Error: Cannot load the previews module: $WORK/alone/tessora-desktop\.so: a module of another build" \
    <<<"$OUTPUT" || fail "stale module: error line: $OUTPUT"
[[ ! -e out/stale ]] || fail "stale module: the previews folder was created"
finish

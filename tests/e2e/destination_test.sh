#!/usr/bin/env bash
# Recovers cards made with mkfs.fat and mtools into destinations that get in the way, and checks
# that one file never stops the others and that the final line and the report are always true:
#   - a long name and a folder of 100 CJK characters (300 bytes, over the 255 bytes of Linux file
#     systems) are cut to the limit, keeping the extension;
#   - a photo named like the report keeps its name, the report takes the next free one, and a second
#     run into the same folder replaces nothing of the first;
#   - a name holding ";" keeps its report row whole (quoted);
#   - a symbolic link where a card folder goes: the files below it are skipped with a warning, the
#     others are written;
#   - a file-size limit (RLIMIT_FSIZE) and a full file system (a small tmpfs, when this machine may
#     mount one) stop the run with exit 1: the complete files stay and are reported, the partial one
#     is removed, the error line counts them; a report that cannot be written is an error too;
#   - an exFAT destination mounted through the FUSE driver (no exclusive rename, no links there): the
#     report is written, and a second run's report takes the next free name (when root may mount one).
#
#   destination_test.sh TESSORA_EXECUTABLE
set -euo pipefail

source "$(dirname "$0")/common.sh"

CONVERT=/usr/bin/convert
require_tools "$CONVERT" mkfs.fat mmd mcopy mdir iconv localedef
export TZ=UTC LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

mkdir photos
make_photo() {  # NAME SEED GEOMETRY [QUALITY]
    "$CONVERT" -seed "$2" -size "$3" plasma:fractal -quality "${4:-85}" -strip "photos/$1.jpg"
}
make_photo p1 31 320x240
make_photo p2 32 300x200
make_photo p3 33 280x210
make_photo p4 34 240x180
make_photo p5 35 260x190
"$CONVERT" -seed 36 -size 640x480 xc: +noise Random -quality 95 -strip photos/big.jpg

same_file() {  # WHAT EXPECTED ACTUAL
    if [[ ! -f $3 ]]; then
        fail "$1: $3 is missing"
    elif ! cmp -s "$2" "$3"; then
        fail "$1: $3 differs from $2"
    fi
}

# Runs the executable in English with the remaining arguments, under the file-size limit LIMIT_KIB
# when it is set (SIGXFSZ ignored, so that the write fails with EFBIG as on a full disk).
run_limited() {
    set +e
    OUTPUT=$(
        if [[ -n ${LIMIT_KIB:-} ]]; then
            ulimit -f "$LIMIT_KIB"
            trap '' XFSZ
        fi
        LANGUAGE=en "$TESSORA" "$@" 2>&1
    )
    STATUS=$?
    set -e
}

last_line() { tail -n 1 <<<"$OUTPUT"; }

# ---- Names that do not fit, a photo named like the report, a name with a semicolon.
# mtools takes at most about 255 bytes of name in the locale's encoding: 100 CJK characters (300
# bytes in UTF-8) go in through a GBK locale, 2 bytes each, compiled here for the occasion.
mkdir locale
localedef -i zh_CN -f GBK locale/zh_CN.GBK >/dev/null 2>&1 || [[ -d locale/zh_CN.GBK ]] ||
    { echo "SKIP: no GBK locale can be compiled (package locales)" >&2; exit "$SKIP_STATUS"; }
gbk_mtools() { LOCPATH=$WORK/locale LC_ALL=zh_CN.GBK "$@"; }
gbk() { printf '%s' "$1" | iconv -f UTF-8 -t GBK; }
kanji100=$(printf '漢%.0s' {1..100})
kanji83=$(printf '漢%.0s' {1..83})
kanji85=$(printf '漢%.0s' {1..85})
mkfs.fat -C names.img 8192 >/dev/null
mmd -i names.img ::DCIM
gbk_mtools mmd -i names.img "::$(gbk "$kanji100")"
gbk_mtools mcopy -i names.img photos/p1.jpg "::$(gbk "$kanji100.jpg")"
gbk_mtools mcopy -i names.img photos/p2.jpg "::$(gbk "$kanji100")/IMG_0001.JPG"
mcopy -i names.img photos/p3.jpg ::recovery-report.csv
mcopy -i names.img photos/p4.jpg ::DCIM/IMG_0002.JPG
mcopy -i names.img photos/p5.jpg "::a;b.jpg"

run_limited --cli --image names.img --out out
expect_eq "names: exit status" 0 "$STATUS"
expect_eq "names: final line" "Extracted 5 files to out; report recovery-report_2.csv" "$(last_line)"
same_file "names: CJK name cut to 255 bytes" photos/p1.jpg "out/$kanji83.jpg"
same_file "names: CJK folder cut to 255 bytes" photos/p2.jpg "out/$kanji85/IMG_0001.JPG"
same_file "names: the photo named like the report" photos/p3.jpg out/recovery-report.csv
same_file "names: DCIM photo" photos/p4.jpg out/DCIM/IMG_0002.JPG
same_file "names: semicolon name" photos/p5.jpg "out/a;b.jpg"
report=out/recovery-report_2.csv
if [[ -f $report ]]; then
    expect_eq "names: report rows" 6 "$(wc -l <"$report")"
    grep -qF "$kanji85;IMG_0001.JPG;" "$report" || fail "names: the report does not show the folder used"
    grep -qF ";$kanji83.jpg;" "$report" || fail "names: the report does not show the name used"
    grep -qF ';"a;b.jpg";' "$report" || fail "names: the semicolon name is not quoted in the report"
else
    fail "names: no report at $report"
fi

# The same card again into the same folder: nothing of the first run is replaced.
cp "$report" first-report.csv 2>/dev/null || touch first-report.csv
run_limited --cli --image names.img --out out
expect_eq "second run: exit status" 0 "$STATUS"
same_file "second run: the first report" first-report.csv out/recovery-report_2.csv
same_file "second run: the first photo named like the report" photos/p3.jpg out/recovery-report.csv
same_file "second run: the photo named like the report" photos/p3.jpg out/recovery-report_3.csv
[[ -f out/recovery-report_4.csv ]] || fail "second run: no report at out/recovery-report_4.csv"
same_file "second run: CJK name numbered within the limit" photos/p1.jpg "out/${kanji83}_2.jpg"

# ---- A symbolic link where the card's DCIM folder goes.
mkdir -p linked/out elsewhere
ln -s ../../elsewhere linked/out/DCIM
run_limited --cli --image names.img --out linked/out
expect_eq "link: exit status" 0 "$STATUS"
grep -qxF "[log] Warning: cannot create linked/out/DCIM/IMG_0002.JPG: Not a directory; file skipped." \
    <<<"$OUTPUT" || fail "link: no warning for the skipped file: $OUTPUT"
grep -qxF "[log] Warning: 1 file could not be created." <<<"$OUTPUT" || fail "link: no count of skipped files"
expect_eq "link: final line" "Extracted 4 files to linked/out; report recovery-report_2.csv" "$(last_line)"
same_file "link: the other photos" photos/p5.jpg "linked/out/a;b.jpg"
expect_eq "link: the link's target" "" "$(ls -A elsewhere)"
expect_eq "link: report rows" 5 "$(wc -l <linked/out/recovery-report_2.csv)"

# ---- A destination error in the middle of the run: two whole photos, then one too big.
mkfs.fat -C stop.img 8192 >/dev/null
mcopy -i stop.img photos/p1.jpg ::SMALL1.JPG
mcopy -i stop.img photos/p2.jpg ::SMALL2.JPG
mcopy -i stop.img photos/big.jpg ::BIG.JPG
mcopy -i stop.img photos/p3.jpg ::SMALL3.JPG
big_kib=$(($(stat -c %s photos/big.jpg) / 1024))
((big_kib > 120)) || fail "stop: the big photo is only $big_kib KiB"

# check_stopped WHAT OUT REASON: the run stopped on BIG.JPG, keeping and reporting the two photos before it.
check_stopped() {
    local what=$1 out=$2 reason=$3
    expect_eq "$what: exit status" 1 "$STATUS"
    expect_eq "$what: error line" \
        "Error: Error writing BIG.JPG: $reason (2 complete files in $out, listed in $out/recovery-report.csv)" \
        "$(last_line)"
    if grep -q '^Extracted' <<<"$OUTPUT"; then fail "$what: the run claims success"; fi
    # The log beside the report, when there was room for it.
    expect_eq "$what: files left" "SMALL1.JPG SMALL2.JPG recovery-report.csv" \
        "$(ls "$out" | grep -vx -e recovery-log.txt -e report.xml | tr '\n' ' ' | sed 's/ $//')"
    if [[ -e $out/report.xml ]]; then
        expect_eq "$what: files in report.xml" "SMALL1.JPG SMALL2.JPG" \
            "$(grep -o '<filename>[^<]*</filename>' "$out/report.xml" | sed 's/<[^>]*>//g' | tr '\n' ' ' | sed 's/ $//')"
    fi
    if [[ -e $out/recovery-log.txt ]]; then
        expect_eq "$what: the log's last line" "$(last_line)" "$(tail -n 1 "$out/recovery-log.txt")"
    fi
    same_file "$what: first photo" photos/p1.jpg "$out/SMALL1.JPG"
    same_file "$what: second photo" photos/p2.jpg "$out/SMALL2.JPG"
    expect_eq "$what: report rows" "folder;name
SMALL1.JPG
SMALL2.JPG" "$(cut -d';' -f1-2 "$out/recovery-report.csv" | sed 's/^;//')"
}

LIMIT_KIB=120 run_limited --cli --image stop.img --out limited
check_stopped "file-size limit" limited "File too large"

# ---- A full file system, when this machine lets the test mount a small tmpfs.
if mkdir -p mnt && mount -t tmpfs -o size=160k,mode=0755 tmpfs mnt 2>/dev/null; then
    trap 'umount "$WORK/mnt" 2>/dev/null || true; rm -rf "$WORK"' EXIT
    run_limited --cli --image stop.img --out mnt/full
    check_stopped "full disk" mnt/full "No space left on device"
    rm -rf mnt/full

    # Exactly the room of the two photos: they are written, the report is not, and the run says so.
    mkdir mnt/tight
    dd if=/dev/zero of=mnt/filler bs=4096 status=none 2>/dev/null || true
    pages() { echo $((($(stat -c %s "$1") + 4095) / 4096)); }
    room=$(($(pages photos/p1.jpg) + $(pages photos/p2.jpg)))
    truncate -s $(($(stat -c %s mnt/filler) / 4096 * 4096 - room * 4096)) mnt/filler
    run_limited --cli --image stop.img --out mnt/tight --max-files 2
    expect_eq "report on a full disk: exit status" 1 "$STATUS"
    expect_eq "report on a full disk: error line" \
        "Error: Cannot write the report mnt/tight/recovery-report.csv: No space left on device" "$(last_line)"
    expect_eq "report on a full disk: files left" "SMALL1.JPG SMALL2.JPG" "$(ls -A mnt/tight | tr '\n' ' ' | sed 's/ $//')"
    umount mnt
    trap 'rm -rf "$WORK"' EXIT
else
    echo "note: no tmpfs could be mounted here; the full-disk checks were left out" >&2
fi

# ---- An exFAT destination through the FUSE driver.
export PATH=$PATH:/sbin:/usr/sbin
if [[ $(id -u) -eq 0 ]] && command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null &&
    command -v losetup >/dev/null; then
    truncate -s 32M dest.img
    mkfs.exfat dest.img >/dev/null
    mkdir -p exmnt
    if EXLOOP=$(losetup -f --show dest.img 2>/dev/null) && mount.exfat-fuse "$EXLOOP" exmnt >/dev/null 2>&1; then
        trap 'umount "$WORK/exmnt" 2>/dev/null; losetup -d "$EXLOOP" 2>/dev/null; rm -rf "$WORK"' EXIT
        for run in 1 2; do
            run_limited --cli --image names.img --out exmnt/out
            expect_eq "exFAT destination, run $run: exit status" 0 "$STATUS"
        done
        # The card's photo named like the report takes the first name each time; the reports the next.
        expect_eq "exFAT destination: names" \
            "recovery-report.csv recovery-report_2.csv recovery-report_3.csv recovery-report_4.csv" \
            "$(cd exmnt/out && ls recovery-report*.csv | tr '\n' ' ' | sed 's/ $//')"
        expect_eq "exFAT destination: the first report" "$(head -1 out/recovery-report_2.csv)" \
            "$(head -1 exmnt/out/recovery-report_2.csv)"
        expect_eq "exFAT destination: the second report" "$(wc -l <exmnt/out/recovery-report_2.csv)" \
            "$(wc -l <exmnt/out/recovery-report_4.csv)"
        umount exmnt
        losetup -d "$EXLOOP"
        trap 'rm -rf "$WORK"' EXIT
    else
        echo "note: no exFAT destination could be mounted here; its checks were left out" >&2
    fi
else
    echo "note: an exFAT destination needs root and exfat-fuse; its checks were left out" >&2
fi

finish

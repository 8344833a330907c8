#!/usr/bin/env bash
# Installs what Tessora needs on Debian/Ubuntu (only what is missing) and builds it into build/: every
# target, or only the ninja targets listed in TESSORA_TARGETS.
# Usage: [TESSORA_PACKAGES=build] [TESSORA_TARGETS="tessora"] scripts/setup.sh [extra cmake arguments]
# TESSORA_PACKAGES=build installs only what building the program and making the sample card need, and leaves
# the test suite out of the build unless every test package is installed already; the default ("build test")
# installs the test tools too and configures the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building the program and making the sample card (scripts/make-sample-card.sh) need.
build_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev  # Qt Core, Gui, DBus and Widgets
  libqt6svg6  # Qt's SVG icon engine, which draws the window's icons
  qt6-image-formats-plugins  # Qt's WebP and TIFF readers, for those previews
  qt6-translations-l10n  # Qt's own texts (file dialog buttons...) in Italian
  # the preview decoders: FFmpeg, LibRaw, libheif, libexif, Poppler
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libraw-dev libheif-dev libexif-dev libpoppler-qt6-dev
  libjpeg-dev  # scaled decoding of large progressive JPEGs
  zlib1g-dev  # the thumbnails inside office documents; the deflated members that check an archive in pieces
  libssl-dev  # libcrypto's SHA-256, for the digests of report.xml
  libseccomp-dev  # the system-call filter that keeps the preview worker off the network
  libblkid-dev  # volume names of the listed disks
  imagemagick libimage-exiftool-perl dosfstools mtools  # the sample card
)
# What only the test suite needs.
test_packages=(
  libgtest-dev googletest
  libclang-rt-dev  # FuzzedDataProvider.h, for the replay of recorded fuzz inputs
  qt6-svg-dev  # Qt SVG, with which the icon tests parse the icons
  exfatprogs exfat-fuse ffmpeg zip ghostscript mp3gain qpdf
  gddrescue  # ddrescuelog, which reads the map a copy of a device leaves beside its image
  libheif-examples  # heif-enc, for HEIC photos
  locales  # localedef and the locale sources, for a GBK locale that lets mtools write long CJK names
  libreoffice-writer-nogui libreoffice-impress-nogui libreoffice-calc-nogui
  desktop-file-utils appstream  # desktop-file-validate and appstreamcli, for the desktop entry and metadata
  man-db  # man and lexgrog, which render and index the manual page
  libxml2-utils  # xmllint, which reads report.xml and the metadata
  strace  # counts the system calls a scan makes per directory entry
)

# missing NAME...: the packages of the list that are not installed, one a line.
missing() {
  local p
  for p in "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *"install ok installed"* ]] || echo "$p"
  done
}

groups=${TESSORA_PACKAGES:-build test}
wanted=()
for group in $groups; do
  case $group in
    build) wanted+=("${build_packages[@]}") ;;
    test) wanted+=("${test_packages[@]}") ;;
    *) echo "setup.sh: TESSORA_PACKAGES names build and test, not '$group'" >&2; exit 2 ;;
  esac
done

mapfile -t install < <(missing "${wanted[@]}")
if ((${#install[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${install[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${install[@]}" >/dev/null
fi

# The test suite is configured when its packages are there (GoogleTest among them), also for a build of the
# program alone on a machine that runs the tests, so that build/ keeps its tests.
tests=OFF
if [[ -z $(missing "${test_packages[@]}") ]]; then tests=ON; fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSORA_TESTS="$tests" "$@" >/dev/null
# shellcheck disable=SC2086  # a list of target names
ninja -C build ${TESSORA_TARGETS:-}

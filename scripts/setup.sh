#!/usr/bin/env bash
# Installs what Tessora needs on Debian/Ubuntu (only what is missing) and builds it into build/: every
# target, or only the ninja targets listed in TESSORA_TARGETS.
# Usage: [TESSORA_TARGETS="tessora"] scripts/setup.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev googletest
  libclang-rt-dev  # FuzzedDataProvider.h, for the replay of recorded fuzz inputs
  libblkid-dev  # volume names of the listed disks
  dosfstools mtools exfatprogs exfat-fuse imagemagick libimage-exiftool-perl ffmpeg zip ghostscript mp3gain
  gddrescue  # ddrescuelog, which reads the map a copy of a device leaves beside its image
  libheif-examples  # heif-enc, for HEIC photos
  locales  # localedef and the locale sources, for a GBK locale that lets mtools write long CJK names
  desktop-file-utils  # desktop-file-validate, for the desktop entry
  libreoffice-writer-nogui libreoffice-impress-nogui libreoffice-calc-nogui
  # previews: Qt image classes and plugins, FFmpeg, LibRaw, libheif, libexif, Poppler; heif-enc and qpdf for tests
  qt6-base-dev qt6-svg-dev qt6-image-formats-plugins libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libraw-dev libheif-dev libheif-examples libpoppler-qt6-dev libexif-dev qpdf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# shellcheck disable=SC2086  # a list of target names
ninja -C build ${TESSORA_TARGETS:-}

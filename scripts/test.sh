#!/usr/bin/env bash
# Installs what building and testing need and builds everything like setup.sh, runs the whole test suite,
# then the engine and previews tests again under AddressSanitizer and UndefinedBehaviorSanitizer (the
# decoders see broken files there).
set -euo pipefail
cd "$(dirname "$0")/.."

TESSORA_PACKAGES="build test" scripts/setup.sh -DTESSORA_TESTS=ON
jobs=$(nproc)
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSORA_SANITIZE=ON -DTESSORA_ENGINE_ONLY=ON -DTESSORA_PREVIEWS=ON >/dev/null
ninja -C build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

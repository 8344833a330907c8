#!/usr/bin/env bash
# Fresh machine to first recovery: installs what building the program and making the sample card need (not
# the test tools), builds the program (not the test suite), makes the sample card image and recovers it.
set -euo pipefail
cd "$(dirname "$0")/.."

TESSORA_PACKAGES=build TESSORA_TARGETS=tessora scripts/setup.sh
scripts/make-sample-card.sh sample
rm -rf recovered
echo
echo "\$ build/tessora --cli --image sample/card.img --out recovered"
build/tessora --cli --image sample/card.img --out recovered
echo
echo "Report (recovered/$(ls recovered | grep -E '\.csv$')):"
cat recovered/*.csv

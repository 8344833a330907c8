#!/usr/bin/env bash
# The layer check on a small tree of its own: clean as made, then with one include added at a time,
# which it must refuse (status 1, naming the file) or let pass.
# Usage: check_layers_test.sh <check_layers.sh>
set -euo pipefail

check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file per layer, each with the includes the layers allow.
make_tree() {
  local tree=$1
  mkdir -p "$tree"/src/{core,carvers,filesystems,engine,cli}
  printf '#pragma once\n#include <cstdint>\n' >"$tree/src/core/bytes.h"
  printf '#include "carvers/jpeg.h"\n#include "core/bytes.h"\n' >"$tree/src/carvers/jpeg.cpp"
  printf '#include "core/bytes.h"\n#include <sys/stat.h>\n' >"$tree/src/filesystems/boot_sector.cpp"
  printf '#include "carvers/jpeg.h"\n#include "filesystems/boot_sector.h"\n' >"$tree/src/engine/writer.cpp"
  printf '#include "cli/cli.h"\n#include "engine/recovery_engine.h"\n' >"$tree/src/cli/cli.cpp"
  printf '#include "cli/cli.h"\n' >"$tree/src/main.cpp"
}

failures=0
expect() {  # expect <wanted status> <what> <tree>
  local wanted=$1 what=$2 tree=$3 status=0 output
  output=$(bash "$check" "$tree" 2>&1) || status=$?
  if [[ $status != "$wanted" ]]; then
    echo "FAIL: $what: status $status, wanted $wanted; output: $output"
    failures=$((failures + 1))
  elif [[ $wanted == 1 && $output != *"$4"* ]]; then
    echo "FAIL: $what: the output does not name $4: $output"
    failures=$((failures + 1))
  fi
}

make_tree "$work/clean"
expect 0 "the tree as made" "$work/clean"

# file | line added | wanted status | what the refusal names (the file when not given)
cases=(
  'src/core/bytes.h|#include "engine/recovery_engine.h"|1'
  'src/core/bytes.h|#include "../engine/recovery_engine.h"|1'
  'src/core/bytes.h|  #  include <carvers/jpeg.h>|1'
  'src/carvers/jpeg.cpp|#include "filesystems/fat_table.h"|1'
  'src/filesystems/boot_sector.cpp|#include "video/mp4_index.h"|1'
  'src/engine/writer.cpp|#include "cli/cli.h"|1'
  'src/engine/writer.cpp|#include "previews/file_bytes.h"|1'
  'src/cli/cli.cpp|#include "app/main_window.h"|0'
  'src/engine/writer.cpp|#include "core/errors.h"|0'
  'src/main.cpp|#include "engine/recovery_engine.h"|0'
  'src/core/bytes.h|// #include "engine/recovery_engine.h"|0'
  'src/gadgets/thing.h|#include "core/bytes.h"|1|src/gadgets: a folder of no known layer'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file line wanted named <<<"$entry"
  tree=$work/case
  rm -rf "$tree"
  make_tree "$tree"
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$line" >>"$tree/$file"
  expect "$wanted" "$file: $line" "$tree" "${named:-$file:}"
done

if ((failures)); then
  echo "$failures of $((${#cases[@]} + 1)) cases failed"
  exit 1
fi
echo "all $((${#cases[@]} + 1)) cases as wanted"

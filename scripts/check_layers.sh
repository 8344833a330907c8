#!/usr/bin/env bash
# Fails when a file of a lower layer of src/ includes a header of a higher one, or when one format
# folder includes another. Layers, low to high:
#   1 core   2 carvers, filesystems, video   3 engine   4 media, previews   5 cli, app
# Files directly in src/ (the executable's entry) may include anything; tests, bench and fuzz lie outside.
# Usage: scripts/check_layers.sh [repository root]. Exit status: 0 clean, 1 wrong includes, 2 no src/.
set -euo pipefail
shopt -s nullglob

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
src=$root/src
if [[ ! -d $src ]]; then
  echo "check_layers: $src is not a folder" >&2
  exit 2
fi

declare -A rank=(
  [core]=1
  [carvers]=2 [filesystems]=2 [video]=2
  [engine]=3
  [media]=4 [previews]=4
  [cli]=5 [app]=5
)
# The format folders parse unrelated formats: none of them builds on another.
declare -A format=([carvers]=1 [filesystems]=1 [video]=1)

include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">]'
status=0

for dir in "$src"/*/; do
  layer=$(basename "$dir")
  if [[ -z ${rank[$layer]:-} ]]; then
    echo "src/$layer: a folder of no known layer; give it one in scripts/check_layers.sh"
    status=1
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    text=${rest#*:}
    [[ $text =~ $include_line ]] || continue
    path=${BASH_REMATCH[1]}
    while [[ $path == ./* || $path == ../* ]]; do
      path=${path#./}
      path=${path#../}
    done
    [[ $path == */* ]] || continue
    target=${path%%/*}
    [[ -n ${rank[$target]:-} ]] || continue
    where=${file#"$root"/}:$line
    if ((rank[$target] > rank[$layer])); then
      echo "$where: $layer includes $path, of the higher layer $target"
      status=1
    elif [[ $target != "$layer" && -n ${format[$target]:-} && -n ${format[$layer]:-} ]]; then
      echo "$where: $layer includes $path, of the format folder $target"
      status=1
    fi
  done < <(grep -rnE "$include_line" "$dir" || true)
done

exit "$status"

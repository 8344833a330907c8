#!/usr/bin/env bash
# Renders the manual page as man does and checks that groff has nothing to warn about, that whatis can index
# its NAME line, that it has the sections a command's page has, that it is the page of this version, and that
# its OPTIONS describe exactly the options the program's --help lists.
# Usage: man_page_test.sh MANPAGE VERSION TESSORA
set -euo pipefail
page=$1
version=$2
tessora=$3
for tool in man lexgrog; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (man-db; scripts/test.sh installs it)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# Any warning of groff's (an unknown macro, a bad escape, a line that cannot be filled) goes to stderr.
MANWIDTH=80 man --warnings -l "$page" >"$work/page.txt" 2>"$work/warnings.txt" || { echo "man -l failed"; fail=1; }
if [[ -s $work/warnings.txt ]]; then
  echo "man --warnings -l printed:"
  cat "$work/warnings.txt"
  fail=1
fi

# mandb reads the NAME section into the whatis index: "tessora - what it does".
whatis=$(lexgrog "$page" 2>&1) || true
[[ $whatis == *': "tessora - '?*'"' ]] || { echo "lexgrog cannot read the NAME line: $whatis"; fail=1; }

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" "$work/page.txt" || { echo "no $section section"; fail=1; }
done

header=$(grep -m1 '^\.TH ' "$page")
[[ $header == *"\"Tessora $version\""* ]] || { echo "the page is not that of Tessora $version: $header"; fail=1; }

# The options the page describes: the tag lines of the OPTIONS section.
sed -n '/^OPTIONS$/,/^[A-Z]/p' "$work/page.txt" | grep -oE '^ {7}--[a-z][a-z-]*' | sed 's/^ *//' | sort >"$work/page-options"
# The options the program lists in its help, one indented line each.
"$tessora" --help >"$work/help.txt" 2>&1 || { echo "tessora --help exited with $?"; fail=1; }
grep -oE '^[[:space:]]+--[a-z][a-z-]*' "$work/help.txt" | sed 's/^[[:space:]]*//' | sort -u >"$work/help-options"
if [[ ! -s $work/page-options ]]; then
  echo "no option described in OPTIONS"
  fail=1
elif ! cmp -s "$work/page-options" "$work/help-options"; then
  echo "the page's OPTIONS (<) and tessora --help (>) name different options:"
  diff "$work/page-options" "$work/help-options" || true
  fail=1
fi

exit $fail

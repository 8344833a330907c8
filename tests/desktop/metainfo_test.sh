#!/usr/bin/env bash
# Validates the AppStream metadata as the software centres' tools do, and checks that it agrees with the desktop
# entry it launches (its file, command and categories) and that its newest release is this version.
# Usage: metainfo_test.sh DATA_DIR VERSION
set -euo pipefail
data=$1
version=$2
for tool in appstreamcli xmllint; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/test.sh installs it)"; exit 77; }
done
readonly id=org.tessora.Tessora
metainfo=$data/$id.metainfo.xml
fail=0

if ! output=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
  echo "appstreamcli validate --no-net:"
  echo "$output"
  fail=1
fi

value() { xmllint --xpath "string($1)" "$metainfo"; }
# The value of KEY in the [Desktop Entry] group of the desktop file $1.
desktop_key() { sed -n '/^\[Desktop Entry\]$/,/^\[/s/^'"$2"'=//p' "$1"; }

# The component is named by its file, as the metadata folder requires.
[[ $(value /component/id) == "$id" ]] || { echo "the id is '$(value /component/id)', the file is named $id"; fail=1; }
[[ $(value /component/@type) == desktop-application ]] || { echo "not a desktop-application component"; fail=1; }

launchable=$(value '/component/launchable[@type="desktop-id"]')
if [[ ! -f $data/$launchable ]]; then
  echo "the launchable desktop entry '$launchable' is not in $data"
  fail=1
else
  # What the software centre offers to install is what the menu entry starts.
  exec_line=$(desktop_key "$data/$launchable" Exec)
  binary=$(value '/component/provides/binary')
  [[ ${exec_line%% *} == "$binary" ]] || { echo "provides binary '$binary', the entry runs '$exec_line'"; fail=1; }
  categories=$({ xmllint --xpath '/component/categories/category/text()' "$metainfo" 2>/dev/null || true; } | tr '\n' ';')
  entry_categories=$(desktop_key "$data/$launchable" Categories)
  [[ $categories == "$entry_categories" ]] ||
    { echo "categories '$categories', the desktop entry has '$entry_categories'"; fail=1; }
fi

# Releases are listed newest first.
newest=$(value '/component/releases/release[1]/@version')
[[ $newest == "$version" ]] || { echo "the newest release is '$newest', the program is $version"; fail=1; }
[[ $(value '/component/releases/release[1]/@date') =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] ||
  { echo "the newest release has no date"; fail=1; }
[[ -n $(value /component/content_rating/@type) ]] || { echo "no content rating"; fail=1; }

exit $fail

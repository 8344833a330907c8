#!/usr/bin/env bash
# Installs the build tree twice, as a package build does (DESTDIR staging of the configured prefix) and as a
# user does (cmake --install --prefix elsewhere), and checks each time that the programs, the desktop entry,
# the icon, the manual page, the AppStream metadata and the device helper's polkit action land where the
# desktop, man, the software centres and polkit look for them, and that the action names the helper where it
# was installed.
# Usage: install_test.sh BUILD_DIR CONFIGURED_PREFIX
set -euo pipefail
build=$1
configured=$2
data=$(cd "$(dirname "$0")/../../data" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
readonly metainfo=share/metainfo/org.tessora.Tessora.metainfo.xml manpage=share/man/man1/tessora.1
# man and appstreamcli read the installed tree; the copies and the polkit action are checked without them.
missing_tools=()
for tool in man appstreamcli; do command -v "$tool" >/dev/null || missing_tools+=("$tool"); done

# check ROOT PREFIX ACTIONS: the files of an installation found under ROOT, for a system that sees it at
# PREFIX, the polkit action in the folder ACTIONS (relative to the system's root) where polkit reads it.
check() {
  local root=$1 prefix=$2 actions=$3 fail=0 path
  for path in bin/tessora bin/tessora-open-device bin/tessora-preview-worker share/applications/tessora.desktop \
    share/icons/hicolor/scalable/apps/tessora.svg "$manpage" "$metainfo"; do
    [[ -e $root/$path ]] || { echo "missing: $prefix/$path"; fail=1; }
  done
  [[ -n $(find "$root" -path '*/lib*/tessora/tessora-desktop.so' -print -quit) ]] || { echo "missing: the desktop module in $prefix/lib*/tessora"; fail=1; }
  local action=$actions/org.tessora.open-device.policy
  [[ -e $action ]] || { echo "missing: the polkit action at $action"; fail=1; }
  [[ $fail == 0 ]] || return 1
  [[ -x $root/bin/tessora && -x $root/bin/tessora-open-device && -x $root/bin/tessora-preview-worker ]] || { echo "programs not executable"; return 1; }
  cmp -s "$root/share/applications/tessora.desktop" "$data/tessora.desktop" || { echo "desktop entry differs"; return 1; }
  cmp -s "$root/share/icons/hicolor/scalable/apps/tessora.svg" "$data/icons/tessora.svg" || { echo "icon differs"; return 1; }
  cmp -s "$root/$manpage" "$data/tessora.1" || { echo "manual page differs"; return 1; }
  cmp -s "$root/$metainfo" "$data/org.tessora.Tessora.metainfo.xml" || { echo "metainfo differs"; return 1; }
  local helper
  helper=$(sed -n 's:.*<annotate key="org.freedesktop.policykit.exec.path">\(.*\)</annotate>.*:\1:p' "$action")
  if [[ $helper != "$prefix/bin/tessora-open-device" ]]; then
    echo "the polkit action names '$helper', not the installed helper $prefix/bin/tessora-open-device"
    return 1
  fi
  if ((${#missing_tools[@]} == 0)); then
    # man finds the page in the installed share/man by its name and section.
    local found
    found=$(MANPATH=$root/share/man man -w 1 tessora 2>&1) || true
    [[ $found == "$root/$manpage" ]] || { echo "man -w 1 tessora under $prefix/share/man gave: $found"; return 1; }
    # The metadata validates where it lies, and the desktop entry it launches is found beside it.
    appstreamcli validate-tree --no-net "$root" >"$work/validate.txt" 2>&1 ||
      { echo "appstreamcli validate-tree $prefix:"; cat "$work/validate.txt"; return 1; }
  fi
}

# A package build stages the configured prefix: under /usr or /usr/local the action goes where polkitd
# reads actions, /usr/share/polkit-1/actions.
DESTDIR=$work/stage cmake --install "$build" >/dev/null
case $configured in
  /usr | /usr/local) staged_actions=$work/stage/usr/share/polkit-1/actions ;;
  *) staged_actions=$work/stage$configured/share/polkit-1/actions ;;
esac
check "$work/stage$configured" "$configured" "$staged_actions"
# Any other prefix keeps the action under its own share folder.
cmake --install "$build" --prefix "$work/elsewhere" >/dev/null
check "$work/elsewhere" "$work/elsewhere" "$work/elsewhere/share/polkit-1/actions"
if ((${#missing_tools[@]})); then
  echo "skipped: ${missing_tools[*]} not installed (scripts/test.sh installs them); the installed files are in place"
  exit 77
fi
echo "installed: programs, desktop entry, icon, manual page, AppStream metadata, polkit action"

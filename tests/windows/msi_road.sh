#!/usr/bin/env bash
# The installer under Wine, in a prefix of its own: an older version is
# installed, then this one over it (a major upgrade: one entry in
# Add/Remove Programs, at this version, with its icon), then this one is
# removed. The program files, the Start menu shortcut and the entry go;
# the saved registration, which is the user's, stays.
#
#   msi_road.sh INSTALLER.msi STAGE_DIR VERSION
set -euo pipefail
msi=$(realpath "$1") stage=$(realpath "$2") version=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d /tmp/fenn-msi-road-XXXXXX)
cleanup() {
  WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export FENN_WINEPREFIX=$tmp/prefix
wine=("$root/scripts/wine-run")
winpath() { echo "Z:${1//\//\\}"; }
fail() { echo "msi_road: $*" >&2; exit 1; }

# The same package at a lower version, from the same staged files.
cp -r "$stage" "$tmp/old"
sed -i "s/Version=\"$version\"/Version=\"0.0.1\"/" "$tmp/old/fenn.wxs"
grep -q 'Version="0.0.1"' "$tmp/old/fenn.wxs" || fail "could not make the older package"
(cd "$tmp/old" && wixl -a x64 -o "$tmp/old.msi" fenn.wxs)

entries() {  # the Add/Remove Programs entries named Fenn Companion, as "version|icon"
  for hive in HKCU HKLM; do
    "${wine[@]}" reg query "$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" /s 2>/dev/null | tr -d '\r'
  done | awk '/^HKEY/ { if (name == "Fenn Companion") print ver "|" icon; name = ""; ver = ""; icon = "" }
              $1 == "DisplayName" { $1 = ""; $2 = ""; sub(/^ +/, ""); name = $0 }
              $1 == "DisplayVersion" { ver = $3 }
              $1 == "DisplayIcon" { icon = $3 }
              END { if (name == "Fenn Companion") print ver "|" icon }'
}

"${wine[@]}" msiexec /i "$(winpath "$tmp/old.msi")" /qn || fail "the older version did not install"
users=$tmp/prefix/drive_c/users/${USER:-$(id -un)}
[ -d "$users" ] || users=$(find "$tmp/prefix/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
programs=$users/AppData/Local/Programs/Fenn
shortcut="$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Fenn.lnk"
[ -f "$programs/fenn-companion.exe" ] || fail "no program after the older install"
[ "$(entries | cut -d'|' -f1)" = "0.0.1" ] || fail "older entry: $(entries)"

# What the program keeps for its user.
registration="$users/AppData/Local/Fenn Companion/registration.bin"
mkdir -p "$(dirname "$registration")"
echo "saved" > "$registration"

"${wine[@]}" msiexec /i "$(winpath "$msi")" /qn || fail "this version did not install"
listed=$(entries)
[ "$(wc -l <<< "$listed")" = 1 ] || fail "more than one entry after the upgrade: $listed"
[ "$(cut -d'|' -f1 <<< "$listed")" = "$version" ] || fail "entry after the upgrade: $listed"
# Windows shows the entry with the package's ARPPRODUCTICON; Wine does not
# copy it into the entry, so the package itself is looked at.
# (Exporting a table with binary columns writes them out beside it: in the
# test's own folder.)
(cd "$tmp" && msiinfo export "$msi" Property) | tr -d '\r' | grep -qx $'ARPPRODUCTICON\tFenn.ico' ||
  fail "the package names no icon"
(cd "$tmp" && msiinfo export "$msi" Icon) | cut -f1 | grep -qx 'Fenn.ico' || fail "the package holds no icon"
for f in fenn-companion.exe fenn-companion.com Fenn.ico; do
  [ -f "$programs/$f" ] || fail "$f is not installed"
done
cmp -s "$programs/fenn-companion.exe" "$stage/fenn-companion.exe" || fail "the upgrade left the older program"
[ -f "$shortcut" ] || fail "no Start menu shortcut"
"${wine[@]}" "$programs/fenn-companion.com" --version | tr -d '\r' | grep -qx "fenn-companion $version" ||
  fail "the installed program does not run"

"${wine[@]}" msiexec /x "$(winpath "$msi")" /qn || fail "this version did not uninstall"
[ ! -e "$programs" ] || fail "program files left: $(ls -A "$programs")"
[ ! -e "$shortcut" ] || fail "the shortcut is left"
[ -z "$(entries)" ] || fail "the entry is left: $(entries)"
[ "$(cat "$registration")" = "saved" ] || fail "the saved registration was removed"
echo "msi_road: installed over an older version, ran, and removed, keeping the registration"

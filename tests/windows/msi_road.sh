#!/usr/bin/env bash
# The installer under Wine, in a prefix of its own: an older version is
# installed and sign-in start turned on, then this one is installed over it
# (a major upgrade: one entry in Add/Remove Programs, at this version, with
# its icon, and sign-in start still on, for the program now installed); the
# installed program opens its window (a screenshot is kept when a Linux
# build's screenshot tool is given), then this version is removed. The
# program files, the Start menu shortcut, the entry and the sign-in entry
# go; the saved registration, which is the user's, stays.
#
#   msi_road.sh INSTALLER.msi STAGE_DIR VERSION [LINUX_BUILD_DIR SCREEN_DIR]
set -euo pipefail
msi=$(realpath "$1") stage=$(realpath "$2") version=$3 linux=${4:-} screens=${5:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d /tmp/fenn-msi-road-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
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

signin() {  # the Run key's "Fenn" value, or nothing
  "${wine[@]}" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v Fenn 2>/dev/null | tr -d '\r' |
    awk '$1 == "Fenn" { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
# Turned on at a command prompt, where the console twin runs the command:
# the entry still starts the windowed program, which opens no console.
"${wine[@]}" "$programs/fenn-companion.com" startup on > /dev/null || fail "startup on failed"
expected='C:\users\'"$(basename "$users")"'\AppData\Local\Programs\Fenn\fenn-companion.exe --background'
[ "$(signin)" = "$expected" ] || fail "sign-in entry after startup on: \"$(signin)\", not \"$expected\""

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
[ "$(signin)" = "$expected" ] || fail "sign-in entry after the upgrade: \"$(signin)\""

# The installed program's window, on a private display.
if [ -n "$linux" ]; then
  . "$(dirname "$0")/window_shot.sh"
  start_display
  # Wine's desktop process, started by the commands above, has no display.
  WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -w 2>/dev/null || true
  DISPLAY=$display "${wine[@]}" "$programs/fenn-companion.exe" > "$tmp/window.out" 2>&1 &
  pids+=($!)
  shoot_window "$linux/tests/support/fenn-screenshot" "$screens/win32-installed.png" ||
    fail "the installed program's window did not open: $(cat "$tmp/window.out")"
  WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  echo "msi_road: the installed program's window: $screens/win32-installed.png"
fi

# What the program keeps for its user.
registration="$users/AppData/Local/Fenn Companion/registration.bin"
mkdir -p "$(dirname "$registration")"
echo "saved" > "$registration"

"${wine[@]}" msiexec /x "$(winpath "$msi")" /qn || fail "this version did not uninstall"
[ ! -e "$programs" ] || fail "program files left: $(ls -A "$programs")"
[ ! -e "$shortcut" ] || fail "the shortcut is left"
[ -z "$(entries)" ] || fail "the entry is left: $(entries)"
[ -z "$(signin)" ] || fail "the sign-in entry is left: $(signin)"
[ "$(cat "$registration")" = "saved" ] || fail "the saved registration was removed"
echo "msi_road: installed over an older version, ran, and removed with its sign-in entry, keeping the registration"

#!/usr/bin/env bash
# check_installed.sh PACKAGES_DIR VERSION SCREENSHOT_TOOL OUT_DIR
#
# The Debian packages as an administrator meets them: lintian finds no
# error in them; apt installs them; each program answers --version from
# /usr/bin; the desktop entry and the AppStream metainfo validate; systemd
# accepts both units and the service's hardening scores low exposure; the
# shipped settings and ExecStart line start the real service; the installed
# program writes the sign-in entry for itself; its window opens under Xvfb
# with the icon in a system tray (screenshot OUT_DIR/installed-window.png);
# and a purge leaves nothing the packages installed, settings included.
#
# Installing packages needs root: without it, and when fenn packages are
# installed already (a purge would take them), the check is skipped (77).
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: check_installed.sh PACKAGES_DIR VERSION SCREENSHOT_TOOL OUT_DIR" >&2
  exit 2
fi
dir=$(realpath "$1") version=$2 screenshot=$3 out=$4
packages=(fenn-companion fenn-phone fenn-service)
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing the packages needs root"
arch=$(dpkg --print-architecture)
debs=()
for p in "${packages[@]}"; do
  deb="$dir/${p}_${version}-1_${arch}.deb"
  [ -f "$deb" ] || skip "no $deb (scripts/package builds the packages)"
  debs+=("$deb")
  if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
    skip "$p is installed on this machine already, and the check ends with a purge"
  fi
done

tmp=$(mktemp -d /tmp/fenn-packages-XXXXXX)
# The service runs as nobody below it.
chmod 0711 "$tmp"
pids=()
stop_started() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    # dbus-daemon forked away: not this shell's child to wait for.
    wait "$pid" 2>/dev/null || while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  done
  pids=()
}
cleanup() {
  stop_started
  local installed=()
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then installed+=("$p"); fi
  done
  if [ ${#installed[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${installed[@]}" > /dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o Dpkg::Use-Pty=0 "$@"; }
# Polls the command for up to $1 seconds.
eventually() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

echo "== lintian"
for deb in "${debs[@]}"; do
  # Every tag down to informational is shown; only errors fail.
  lintian --fail-on error --display-info --tag-display-limit 0 "$deb" || fail "lintian found errors in $deb"
  echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
done

echo "== apt-get install"
apt_get install --no-install-recommends "${debs[@]}" > "$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "apt-get install"; }
for p in "${packages[@]}"; do dpkg-query -L "$p" > "$tmp/$p.files"; done

for p in "${packages[@]}"; do
  got=$("/usr/bin/$p" --version)
  [ "$got" = "$p $version" ] || fail "/usr/bin/$p --version says \"$got\", not \"$p $version\""
  readelf -S "/usr/bin/$p" | grep -qE '\.(symtab|debug_info)' && fail "/usr/bin/$p is not stripped"
  echo "/usr/bin/$p: $got, $(stat -c %s "/usr/bin/$p") bytes, stripped"
done
man -w fenn-companion.1 fenn-phone.1 fenn-service.8 > /dev/null || fail "a man page is not found by man"

echo "== desktop entry, metainfo"
desktop-file-validate /usr/share/applications/fenn-companion.desktop || fail "the desktop entry does not validate"
appstreamcli validate --no-net --pedantic /usr/share/metainfo/app.fenn.companion.metainfo.xml || fail "the metainfo does not validate"
[ -f /usr/share/icons/hicolor/scalable/apps/fenn-companion.svg ] || fail "no scalable icon"
for size in 16 24 32 48 64 128 256; do
  [ -f "/usr/share/icons/hicolor/${size}x${size}/apps/fenn-companion.png" ] || fail "no ${size}px icon"
done
ls /etc/xdg/autostart 2>/dev/null | grep -qi fenn && fail "a global autostart entry is installed"

echo "== systemd units"
system_unit=/usr/lib/systemd/system/fenn-service.service
user_unit=/usr/lib/systemd/user/fenn-companion.service
systemd-analyze verify "$system_unit" || fail "systemd-analyze verify $system_unit"
mkdir -m 0700 "$tmp/run"
XDG_RUNTIME_DIR="$tmp/run" systemd-analyze --user verify "$user_unit" || fail "systemd-analyze --user verify $user_unit"
grep -qx 'ExecStart=/usr/bin/fenn-companion run' "$user_unit" || fail "the user unit does not run fenn-companion run"
# 0 to 100 (shown as 0.0 to 10.0): above 2.0, something weakened it.
systemd-analyze security --offline=yes --threshold=20 "$system_unit" | tail -1 || fail "the service's exposure is above 2.0"

echo "== the service from its unit's settings"
# The unit's ExecStart with the shipped /etc/default/fenn-service, run as an
# unprivileged user the way the dynamic user runs it: on a free port and a
# directory of its own, the shipped TLS settings (empty) as they are.
declare -A setting
while IFS='=' read -r name value; do
  setting[$name]=$value
done < <(grep -E '^[A-Z_]+=' /etc/default/fenn-service)
state=$(sed -n 's/^StateDirectory=//p' "$system_unit")
[ "${setting[FENN_SERVICE_DATA]}" = "/var/lib/$state" ] ||
  fail "FENN_SERVICE_DATA is ${setting[FENN_SERVICE_DATA]}, not the unit's state directory /var/lib/$state"
setting[FENN_SERVICE_DATA]="$tmp/service"
setting[FENN_SERVICE_LISTEN]=127.0.0.1:0
mkdir "$tmp/service" && chown nobody:nogroup "$tmp/service" && chmod 0700 "$tmp/service"
command=()
for word in $(sed -n 's/^ExecStart=//p' "$system_unit"); do
  if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then
    [ -v "setting[${BASH_REMATCH[1]}]" ] || fail "ExecStart uses ${BASH_REMATCH[1]}, which /etc/default/fenn-service does not set"
    command+=("${setting[${BASH_REMATCH[1]}]}")
  else
    command+=("$word")
  fi
done
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs --)
"${as_nobody[@]}" "${command[@]}" > "$tmp/service.out" 2>&1 &
pids+=($!)
eventually 10 grep -q '^fenn-service listening on http://127\.0\.0\.1:[0-9]*$' "$tmp/service.out" ||
  { cat "$tmp/service.out"; fail "the service did not start from its unit's command line"; }
key=$("${as_nobody[@]}" /usr/bin/fenn-service setup-key --data "$tmp/service") || fail "setup-key against the service's data"
[ -n "$key" ] || fail "setup-key printed nothing"
echo "$(head -1 "$tmp/service.out"); a setup key made beside it"

echo "== the sign-in entry"
user_env=(HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" NO_PROXY='*')
mkdir -p "$tmp/home" "$tmp/config" "$tmp/data"
env "${user_env[@]}" /usr/bin/fenn-companion startup on > /dev/null || fail "fenn-companion startup on"
entry="$tmp/config/autostart/Fenn.desktop"
grep -qx 'Exec=/usr/bin/fenn-companion --background' "$entry" || { cat "$entry"; fail "the sign-in entry does not start /usr/bin/fenn-companion --background"; }
desktop-file-validate "$entry" || fail "the sign-in entry does not validate"
env "${user_env[@]}" /usr/bin/fenn-companion startup off > /dev/null
[ ! -e "$entry" ] || fail "startup off left the entry"
echo "$entry: Exec=/usr/bin/fenn-companion --background"

echo "== the window and the tray icon under Xvfb"
# Xvfb takes the first free display itself (-displayfd), so parallel tests
# never pick the same one.
exec 3> "$tmp/display"
Xvfb -displayfd 3 -screen 0 1024x900x24 -nolisten tcp > "$tmp/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
eventually 10 test -s "$tmp/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"
# A session bus of the test's own, and a system tray: with no StatusNotifier
# host on the bus, the indicator docks in the tray as an XEmbed icon.
dbus-daemon --session --fork --nopidfile --address="unix:path=$tmp/bus" --print-pid=3 3> "$tmp/bus.pid" > /dev/null
pids+=("$(cat "$tmp/bus.pid")")
trayer --edge top --align right --widthtype request --heighttype pixel --height 32 --transparent false \
  --tint 0xd0d0d0 --SetDockType true --expand false > "$tmp/trayer.log" 2>&1 &
pids+=($!)
tray_width() {
  local w
  w=$(xdotool search --name '^panel$' 2>/dev/null | head -1) || return 1
  xdotool getwindowgeometry "$w" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p'
}
tray_started() { [ -n "$(tray_width)" ]; }
eventually 10 tray_started || fail "trayer did not start"
empty=$(tray_width)
env "${user_env[@]}" DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/bus" NO_AT_BRIDGE=1 /usr/bin/fenn-companion \
  > "$tmp/companion.log" 2>&1 &
pids+=($!)
eventually 20 xdotool search --onlyvisible --name '^Fenn$' > /dev/null || { cat "$tmp/companion.log"; fail "no window named Fenn"; }
# The tray grows by the icon's width when it docks.
icon_docked() { [ "$(tray_width)" -ge $((empty + 16)) ]; }
eventually 20 icon_docked || { cat "$tmp/companion.log"; fail "no icon in the tray"; }
sleep 1
mkdir -p "$out"
"$screenshot" "$out/installed-window.png" 0 0 1024 900 || fail "no screenshot"
echo "window and tray icon: $out/installed-window.png"

echo "== apt-get purge"
stop_started
apt_get purge "${packages[@]}" > "$tmp/purge.log" 2>&1 || { cat "$tmp/purge.log"; fail "apt-get purge"; }
left=0
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || echo not-installed)" = not-installed ] ||
    { echo "$p is still known to dpkg"; left=1; }
  while IFS= read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    # Directories that other packages own stay, and so does /.
    if [ -d "$path" ] && { [ "$path" = /. ] || dpkg-query -S "$path" > /dev/null 2>&1; }; then continue; fi
    echo "left by $p: $path"; left=1
  done < "$tmp/$p.files"
done
[ "$left" -eq 0 ] || fail "the purge left files behind"
echo "purged: nothing left"
echo "the packages: all checks passed"

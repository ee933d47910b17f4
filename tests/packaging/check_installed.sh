#!/usr/bin/env bash
# check_installed.sh PACKAGES_DIR VERSION SCREENSHOT_TOOL OUT_DIR
#
# The Debian packages as an administrator meets them: lintian finds no
# error in them; apt installs them; each program answers --version from
# /usr/bin; the desktop entry and the AppStream metainfo validate; systemd
# accepts both units and the service's hardening scores low exposure; the
# service's unit runs under systemd (in a container booted from this system)
# over HTTP and HTTPS, a setup key made by the documented command registers
# the companion there, and its user unit connects; the installed program writes the sign-in entry for itself; its window opens under Xvfb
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

echo "== the units under systemd, in a container booted from this system"
# systemd runs them as on a real machine: the service as its dynamic user
# with its state directory, credentials, hardening and settings file, and
# the companion under a user manager, registered with it. The container is
# this system's /usr on a throwaway root (--volatile=yes) with a loopback
# network of its own; PAM's configuration is the host's, read-only.
systemd-nspawn --quiet --boot --directory=/ --volatile=yes --private-network --register=no --keep-unit \
  --machine="fenn-packages-$$" --bind-ro=/etc/pam.d --bind-ro=/etc/security -- systemd.firstboot=0 \
  < /dev/null > "$tmp/container.log" 2>&1 &
container=$!
pids+=("$container")
# Up once its init, systemd, listens for systemctl.
booted() {
  local init
  init=$(pgrep -P "$container" | head -1) && [ "$(cat "/proc/$init/comm" 2> /dev/null)" = systemd ] &&
    nsenter --target "$init" --all -- test -S /run/systemd/private
}
eventually 30 booted || { cat "$tmp/container.log"; fail "the container did not start"; }
inside=(timeout 60 nsenter --target "$(pgrep -P "$container" | head -1)" --all --)
"${inside[@]}" systemctl is-system-running --wait > /dev/null || true
"${inside[@]}" sh -c 'mkdir -p /etc/default && cat > /etc/default/fenn-service' < /etc/default/fenn-service
serves() { [[ "$("${inside[@]}" curl -s -o /dev/null -w '%{http_code}' "$@")" =~ ^[1-5][0-9][0-9]$ ]]; }
start_service() {
  # The boot tried it before its settings were there.
  "${inside[@]}" systemctl reset-failed fenn-service.service 2> /dev/null || true
  "${inside[@]}" systemctl restart fenn-service.service || true
  if ! eventually 10 serves "$@"; then
    "${inside[@]}" journalctl --no-pager -u fenn-service.service | tail -20
    fail "fenn-service.service does not answer $*"
  fi
  echo "fenn-service.service: $("${inside[@]}" systemctl is-active fenn-service.service), answers $*"
}
start_service http://127.0.0.1:8080/

# A setup key made as README.md and fenn-service(8) say, by the service's
# own user, and a PC registered with it: the SSH check needs a server on
# port 22, the container's own with a host key made for it.
key=$("${inside[@]}" systemd-run --quiet --pipe --wait -p DynamicUser=yes -p User=fenn-service \
  -p StateDirectory=fenn-service fenn-service setup-key --data /var/lib/private/fenn-service) ||
  fail "the documented setup-key command failed"
"${inside[@]}" systemd-sysusers --inline 'u sshd - "sshd privilege separation" /run/sshd /usr/sbin/nologin' > /dev/null 2>&1
"${inside[@]}" sh -c 'mkdir -p /etc/ssh && cp /usr/share/openssh/sshd_config /etc/ssh/ && ssh-keygen -A > /dev/null'
"${inside[@]}" systemctl reset-failed ssh.service ssh.socket 2> /dev/null || true
"${inside[@]}" systemctl restart ssh.service || fail "no SSH server in the container"
"${inside[@]}" env HOME=/root fenn-companion setup --service http://127.0.0.1:8080 --key "$key" --name headless ||
  fail "fenn-companion setup with the documented setup key"
"${inside[@]}" systemctl start user@0.service || fail "no user manager in the container"
user_systemctl=("${inside[@]}" env XDG_RUNTIME_DIR=/run/user/0 systemctl --user)
"${user_systemctl[@]}" enable --now fenn-companion.service 2> /dev/null || fail "systemctl --user enable --now fenn-companion"
connected() {
  "${inside[@]}" journalctl --no-pager -o cat _SYSTEMD_USER_UNIT=fenn-companion.service | grep -q ' Connected$'
}
eventually 20 connected || { "${inside[@]}" journalctl --no-pager _SYSTEMD_USER_UNIT=fenn-companion.service | tail; fail "the user unit did not connect"; }
echo "fenn-companion.service (user): $("${user_systemctl[@]}" is-active fenn-companion.service), connected to the service"

# HTTPS with the certificate chain and key handed over as credentials, as
# /etc/default/fenn-service describes: root's 0600 files, read by systemd.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$tmp/tls.key" -out "$tmp/tls.crt" 2> /dev/null
"${inside[@]}" install -d -m 0700 /etc/credstore
"${inside[@]}" sh -c 'umask 077; cat > /etc/credstore/fenn-service.crt' < "$tmp/tls.crt"
"${inside[@]}" sh -c 'umask 077; cat > /etc/credstore/fenn-service.key' < "$tmp/tls.key"
"${inside[@]}" sed -i \
  -e 's|^FENN_SERVICE_CERT=.*|FENN_SERVICE_CERT=/run/credentials/fenn-service.service/fenn-service.crt|' \
  -e 's|^FENN_SERVICE_KEY=.*|FENN_SERVICE_KEY=/run/credentials/fenn-service.service/fenn-service.key|' \
  /etc/default/fenn-service
"${inside[@]}" sh -c 'cat > /tmp/tls.crt' < "$tmp/tls.crt"
start_service --cacert /tmp/tls.crt https://localhost:8080/
stop_started

echo "== the sign-in entry"
# FENN_SERVICE: the set-up panel's service, on this machine.
user_env=(HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run"
  FENN_SERVICE=http://localhost:8080 NO_PROXY='*')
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

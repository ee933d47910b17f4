#!/usr/bin/env bash
# fenn-companion under Wine against fenn-service on this machine's
# loopback, as a user at a command prompt runs it: the console twin
# fenn-companion.com runs `setup` (the SSH probe reads a real scan of a
# private sshd, through a stand-in for the key-scan tool Wine lacks),
# `pair --no-wait`, and `run` until it reports "Connected"; then, started
# without a command, it opens the window of fenn-companion.exe on a private
# X display and returns at once. The window's screenshot is kept beside the
# GTK ones.
#
#   companion_road.sh COMPANION.exe FAKE_KEYSCAN.exe LINUX_BUILD_DIR SCREEN_DIR
set -euo pipefail
exe=$1 keyscan=$2 linux=$3 screens=$4
console=${exe%.exe}.com
root=$(cd "$(dirname "$0")/../.." && pwd)
service=$linux/apps/fenn-service/fenn-service
shot=$linux/tests/support/fenn-screenshot
tmp=$(mktemp -d /tmp/fenn-wine-road-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # file text seconds
  for _ in $(seq $(( $3 * 10 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "companion_road: \"$2\" did not appear in $1:" >&2; cat "$1" >&2; return 1
}
export FENN_WINEPREFIX=$tmp/prefix
wine=("$root/scripts/wine-run")

# The connection service and a private sshd, both on loopback.
port=$(free_port)
"$service" serve --data "$tmp/service" --listen "127.0.0.1:$port" > "$tmp/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
sshd_port=$(free_port)
mkdir -p "$tmp/sshd"
[ -d /run/sshd ] || mkdir -p /run/sshd 2>/dev/null || true
ssh-keygen -q -t ed25519 -N '' -f "$tmp/sshd/host_key"
printf 'Port %s\nListenAddress 127.0.0.1\nHostKey %s\nPidFile none\nUsePAM no\nStrictModes no\n' "$sshd_port" "$tmp/sshd/host_key" \
  > "$tmp/sshd/config"
/usr/sbin/sshd -D -e -f "$tmp/sshd/config" > "$tmp/sshd.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do ssh-keyscan -T 1 -t ed25519 -p "$sshd_port" 127.0.0.1 > "$tmp/scan.txt" 2>/dev/null && [ -s "$tmp/scan.txt" ] && break; sleep 0.1; done
[ -s "$tmp/scan.txt" ] || { echo "companion_road: the private sshd did not answer" >&2; cat "$tmp/sshd.log" >&2; exit 1; }

# A prefix of its own, with the stand-in key-scan tool where Windows keeps it.
"${wine[@]}" cmd /c ver > /dev/null 2>&1 || true
system32=$tmp/prefix/drive_c/windows/system32
mkdir -p "$system32/OpenSSH"
cp "$keyscan" "$system32/OpenSSH/ssh-keyscan.exe"
# Wine shows the Linux root as drive Z:.
export FENN_TEST_KEYSCAN_OUTPUT="Z:${tmp//\//\\}\\scan.txt"

"$service" setup-key --data "$tmp/service" > "$tmp/key.txt"
"${wine[@]}" "$console" setup --service "http://127.0.0.1:$port" --port "$sshd_port" --name "Wine PC" < "$tmp/key.txt" \
  > "$tmp/setup.out" 2>&1 || { echo "companion_road: setup failed" >&2; cat "$tmp/setup.out" >&2; exit 1; }
"${wine[@]}" "$console" pair --no-wait > "$tmp/pair.out" 2>&1 || { cat "$tmp/pair.out" >&2; exit 1; }
grep -q 'fenn://pair#' "$tmp/pair.out" || { echo "companion_road: no pairing text" >&2; cat "$tmp/pair.out" >&2; exit 1; }

"${wine[@]}" "$console" run > "$tmp/run.out" 2>&1 &
run_pid=$!
pids+=($run_pid)
wait_for "$tmp/run.out" Connected 60
kill "$run_pid" 2>/dev/null || true
WINEPREFIX=$tmp/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
echo "companion_road: setup, pair and run reached Connected"

# The window, on a private display.
. "$(dirname "$0")/window_shot.sh"
start_display
DISPLAY=$display timeout 60 "${wine[@]}" "$console" > "$tmp/window.out" 2>&1 ||
  { echo "companion_road: the console twin did not hand over to the window" >&2; cat "$tmp/window.out" >&2; exit 1; }
shoot_window "$shot" "$screens/win32-connected.png" ||
  { echo "companion_road: the window did not open" >&2; cat "$tmp/window.out" >&2; exit 1; }
echo "companion_road: the window opened; $screens/win32-connected.png"

#!/usr/bin/env bash
# check_icons.sh ICOTOOL ICON_DIR SIZE...: Fenn.ico holds one 32-bit image of
# each size, and each hicolor PNG is the size its folder names.
set -euo pipefail
icotool=$1 dir=$2
shift 2
listing=$("$icotool" -l "$dir/Fenn.ico")
status=0
for size in "$@"; do
  if ! grep -q -- "--width=$size --height=$size --bit-depth=32" <<< "$listing"; then
    echo "Fenn.ico has no ${size}x${size} image:"; echo "$listing"; status=1
  fi
  png="$dir/hicolor/${size}x${size}/apps/fenn-companion.png"
  # Width and height are the big-endian words at bytes 16 and 20 of a PNG.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  if [ "$w" != "$size" ] || [ "$h" != "$size" ]; then
    echo "$png is ${w}x${h}, not ${size}x${size}"; status=1
  fi
done
exit $status

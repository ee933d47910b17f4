# Sourced by the Wine road tests: a private X display, and the screenshot
# of the program's window once it shows. Uses the caller's $tmp and pids.

# Starts Xvfb on the first free display from :150 and sets $display.
start_display() {
  display=""
  for n in $(seq 150 250); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    display=":$n"; break
  done
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp > "$tmp/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
}

# Waits up to 60 s for the visible window titled "Fenn", then saves it.
#   shoot_window SCREENSHOT_TOOL OUT.png   (1 when no window showed)
shoot_window() {
  local window=""
  for _ in $(seq 600); do
    window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Fenn$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || return 1
  sleep 2  # until it has drawn itself
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(DISPLAY=$display xdotool getwindowgeometry --shell "$window")"
  mkdir -p "$(dirname "$2")"
  DISPLAY=$display "$1" "$2" "$X" "$Y" "$WIDTH" "$HEIGHT"
}

# Sourced by the e2e scripts that drive tray_e2e_host under Xvfb and openbox (or a compositor of their
# own): starts the window manager and the host (stdin from a FIFO, JSON lines on stdout), and cleans
# up only what it started.
# Exit 77 when a tool is missing.
for tool in openbox xdotool xwininfo xprop; do command -v $tool >/dev/null || { echo "missing $tool"; exit 77; }; done
home=$(mktemp -d)
# A runtime folder of its own: the single-instance lock lives there, and tests run side by side.
mkdir -m 700 "$home/run"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
wm= pid= spawned=  # spawned: processes the host started that a test found
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$pid" ] && spawned="$spawned $(ps -o pid= --ppid $pid)"
  [ -n "$pid" ] && { kill $pid 2>/dev/null; wait_for "! kill -0 $pid 2>/dev/null" 50; kill -9 $pid 2>/dev/null; }
  for p in $spawned; do kill -9 $p 2>/dev/null; done
  [ -n "$wm" ] && kill $wm 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- host stdout"; cat "$home/out.log"; echo "--- host stderr"; tail -50 "$home/err.log"; exit 1; }
wait_for() {  # condition command, tenths of a second
  for _ in $(seq 1 "$2"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
start_host() {  # program
  openbox >/dev/null 2>&1 &
  wm=$!
  run_host "$1"
}
run_host() {  # program, under the window manager already running (its pid in `wm`)
  mkfifo "$home/in"
  "$1" <"$home/in" >"$home/out.log" 2>"$home/err.log" &
  pid=$!
  exec 3>"$home/in"
  wait_for "grep -q '\"op\":\"ready\"' '$home/out.log'" 200 || fail "host never ready"
  wait_for "xdotool search --onlyvisible --name '^Vorkel\$' >/dev/null 2>&1" 150 || fail "main never mapped"
  main=$(xdotool search --onlyvisible --name '^Vorkel$' | head -1)
}
send() { echo "$1" >&3; }
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }
# "X Y W H" of a window, absolute.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'
}
answers() { grep -c "\"command\":\"$1\"" "$home/out.log"; }
# A right click on the tray icon with the pointer at (1000, 800); sets `popup`.
open_popup() {
  xdotool mousemove 1000 800
  send '{"op":"tray_click","button":"right","x":1000,"y":800}'
  wait_for '[ -n "$(visible "^Vorkel Tray Menu\$")" ]' 100 || fail "popup never shown"
  popup=$(visible '^Vorkel Tray Menu$')
}

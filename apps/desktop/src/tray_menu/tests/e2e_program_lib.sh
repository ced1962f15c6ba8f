# Sourced by the e2e scripts that run the whole program under Xvfb and openbox: a private home,
# a window manager and the program (its output in $home/program.log), cleaned up at the end.
# Exit 77 when a tool is missing.
for tool in openbox wmctrl xdotool; do command -v $tool >/dev/null || { echo "missing $tool"; exit 77; }; done
home=$(mktemp -d)
mkdir -m 700 "$home/run"  # the single-instance lock's folder: tests run side by side
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
wm= pid=
cleanup() {
  [ -n "$pid" ] && { kill $pid 2>/dev/null; wait_for "! kill -0 $pid 2>/dev/null" 50; kill -9 $pid 2>/dev/null; }
  [ -n "$wm" ] && kill $wm 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$home/program.log"; exit 1; }
wait_for() {  # condition command, tenths of a second
  for _ in $(seq 1 "$2"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
start_program() {  # program
  openbox >/dev/null 2>&1 &
  wm=$!
  "$1" >"$home/program.log" 2>&1 &
  pid=$!
}

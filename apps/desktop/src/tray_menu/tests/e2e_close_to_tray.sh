#!/bin/bash
# Real window under Xvfb and openbox: closing `main` before the front-end has booted shows the native
# first-notice dialog; confirming it hides `main` and stores the acknowledgement in four lines.
# Usage: e2e_close_to_tray.sh PROGRAM (run through xvfb-run). Exit 77 when a tool is missing.
set -u
program=$1
for tool in openbox wmctrl xdotool; do command -v $tool >/dev/null || { echo "missing $tool"; exit 77; }; done
home=$(mktemp -d)
mkdir -m 700 "$home/run"  # the single-instance lock's folder: tests run side by side
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
# The reference sidecar stops before it is ready, so the front-end never boots and the prompt is native.
export FIXTURE_MODE=exit-before-ready
openbox >/dev/null 2>&1 &
wm=$!
"$program" >"$home/program.log" 2>&1 &
pid=$!
cleanup() { kill $pid 2>/dev/null; sleep 0.5; kill -9 $pid 2>/dev/null; kill $wm 2>/dev/null; rm -rf "$home"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$home/program.log"; exit 1; }

wait_for() {  # condition command, tenths of a second
  for _ in $(seq 1 "$2"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}
wait_for "xdotool search --onlyvisible --name '^Vorkel\$' >/dev/null 2>&1" 150 || fail "main never mapped"
sleep 1
wmctrl -c Vorkel
wait_for "xdotool search --onlyvisible --name 'still running in the tray' >/dev/null 2>&1" 50 || fail "no first notice"
xdotool search --onlyvisible --name '^Vorkel$' >/dev/null 2>&1 || fail "main closed instead of staying up"
dialog=$(xdotool search --onlyvisible --name 'still running in the tray' | head -1)
xdotool windowactivate --sync "$dialog" key Return
wait_for "! xdotool search --onlyvisible --name '^Vorkel\$' >/dev/null 2>&1" 50 || fail "main still mapped"
kill -0 $pid 2>/dev/null || fail "program ended"
expected=$'{\n  "behavior": "minimize_to_tray",\n  "backgroundCloseConfirmed": true\n}'
file=$(find "$home/.config" -name close-behavior.json | head -1)
[ -n "$file" ] || fail "no close-behavior.json"
[ "$(cat "$file")" == "$expected" ] || fail "close-behavior.json: $(cat "$file")"
[ "$(wc -l <"$file")" -eq 4 ] || fail "close-behavior.json is not 4 lines"
echo "ok"

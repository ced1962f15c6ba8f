#!/bin/bash
# Real window under Xvfb and openbox: with the behaviour "ask" and the front-end not booted, closing
# `main` shows the native close dialog; its second button runs the quit path, which asks because the
# sidecar cannot be inspected, and confirming ends the program with code 0.
# Usage: e2e_close_quit.sh PROGRAM (run through xvfb-run). Exit 77 when a tool is missing.
set -u
program=$1
for tool in openbox wmctrl xdotool; do command -v $tool >/dev/null || { echo "missing $tool"; exit 77; }; done
home=$(mktemp -d)
mkdir -m 700 "$home/run"  # the single-instance lock's folder: tests run side by side
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/run
# The reference sidecar stops before it is ready: no boot, and no answer to the task inspection.
export FIXTURE_MODE=exit-before-ready
mkdir -p "$home/.config/com.halvorin.vorkel"
printf '{\n  "behavior": "ask",\n  "backgroundCloseConfirmed": true\n}\n' >"$home/.config/com.halvorin.vorkel/close-behavior.json"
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
wait_for "xdotool search --onlyvisible --name '^Close Vorkel\\?\$' >/dev/null 2>&1" 50 || fail "no close dialog"
dialog=$(xdotool search --onlyvisible --name '^Close Vorkel\?$' | head -1)
xdotool windowactivate --sync "$dialog" key Tab key Return  # the second button: Quit Vorkel
wait_for "xdotool search --onlyvisible --name '^Quit Vorkel\\?\$' >/dev/null 2>&1" 80 || fail "no quit confirmation"
kill -0 $pid 2>/dev/null || fail "ended before the confirmation"
dialog=$(xdotool search --onlyvisible --name '^Quit Vorkel\?$' | head -1)
xdotool windowactivate --sync "$dialog" key Return
wait_for "! kill -0 $pid 2>/dev/null" 80 || fail "still running after the confirmation"
wait $pid
rc=$?
[ $rc -eq 0 ] || fail "exit code $rc"
echo "ok"

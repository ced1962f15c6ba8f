#!/bin/bash
# Real window under Xvfb and openbox: with the behaviour "ask" and the front-end not booted, closing
# `main` shows the native close dialog; its second button runs the quit path, which asks because the
# sidecar cannot be inspected, and confirming ends the program with code 0.
# Usage: e2e_close_quit.sh PROGRAM (run through xvfb-run). Exit 77 when a tool is missing.
set -u
program=$1
source "$(dirname "$0")/e2e_program_lib.sh"
# The reference sidecar stops before it is ready: no boot, and no answer to the task inspection.
export FIXTURE_MODE=exit-before-ready
mkdir -p "$home/.config/com.halvorin.vorkel"
printf '{\n  "behavior": "ask",\n  "backgroundCloseConfirmed": true\n}\n' >"$home/.config/com.halvorin.vorkel/close-behavior.json"
start_program "$program"

wait_for "xdotool search --onlyvisible --name '^Vorkel\$' >/dev/null 2>&1" 300 || fail "main never mapped"
# The page's boot call fails once the sidecar has ended: from then on the front-end stays unbooted.
wait_for "grep -q 'desktop_boot_ready resolved: ok=false' '$home/program.log'" 600 || fail "the boot call never failed"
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

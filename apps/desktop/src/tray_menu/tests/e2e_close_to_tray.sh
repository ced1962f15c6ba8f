#!/bin/bash
# Real window under Xvfb and openbox: closing `main` before the front-end has booted shows the native
# first-notice dialog; confirming it hides `main` and stores the acknowledgement in four lines.
# Usage: e2e_close_to_tray.sh PROGRAM (run through xvfb-run). Exit 77 when a tool is missing.
set -u
program=$1
source "$(dirname "$0")/e2e_program_lib.sh"
# The reference sidecar stops before it is ready, so the front-end never boots and the prompt is native.
export FIXTURE_MODE=exit-before-ready
start_program "$program"

wait_for "xdotool search --onlyvisible --name '^Vorkel\$' >/dev/null 2>&1" 300 || fail "main never mapped"
# The page's boot call fails once the sidecar has ended: from then on the front-end stays unbooted.
wait_for "grep -q 'desktop_boot_ready resolved: ok=false' '$home/program.log'" 600 || fail "the boot call never failed"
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

#!/bin/bash
# Real windows under Xvfb and openbox: a right click on the tray icon opens the popup just above the
# pointer, centred on it; Escape hides it, and so does the focus moving elsewhere.
# Usage: e2e_popup.sh HOST (run through xvfb-run).
set -u
source "$(dirname "$0")/e2e_host_lib.sh"
start_host "$1"

open_popup
read -r x y w h <<<"$(geometry "$popup")"
# Centred on the pointer, its bottom edge 8 px above it, at its own size.
[ "$x $y $w $h" == "888 594 224 198" ] || fail "popup not just above the pointer: $x $y $w $h"
wait_for '[ "$(xdotool getwindowfocus)" == "$popup" ]' 50 || fail "popup has no keyboard focus"
# Keys reach the page only once it has loaded and holds the focus: pressed again until then.
wait_for 'xdotool key Escape; sleep 0.2; [ -z "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "Escape left the popup up"

open_popup
sleep 0.5  # past the grace period in which a blur is ignored
xdotool windowactivate --sync "$main"
wait_for '[ -z "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "blur left the popup up"
kill -0 $pid 2>/dev/null || fail "program ended"
echo "ok"

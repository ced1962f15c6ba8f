#!/bin/bash
# Real windows under Xvfb and openbox: a right click on the tray icon opens the popup just above the
# pointer, centred on it; Escape hides it, and so does the focus moving elsewhere. Every show starts
# with no entry focused: the first Down marks the first entry with the hover background (no outline),
# and Enter chooses it.
# Usage: e2e_popup.sh HOST SCREENSHOT (run through xvfb-run).
set -u
source "$(dirname "$0")/e2e_host_lib.sh"
shot=$2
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

white='#ffffff' hover='#f2f2f3'  # the light scheme's background and hover background
# The colours, at one moment, of the empty middle of the first two entries and of two points of the
# margin around the first entry, where an outline would show.
marks() {
  "$shot" "$home/shot.png" $((x + 150)) $((y + 52)) $((x + 150)) $((y + 84)) $((x + 112)) $((y + 46)) \
    $((x + 5)) $((y + 62)) | paste -sd ' '
}
down_marks_the_first() {
  open_popup
  wait_for '[ "$(xdotool getwindowfocus)" == "$popup" ]' 50 || fail "popup has no keyboard focus"
  wait_for '[ "$(marks)" == "$white $white $white $white" ]' 50 || fail "an entry is marked at the show: $(marks)"
  xdotool key Down
  wait_for '[ "$(marks)" == "$hover $white $white $white" ]' 50 || fail "Down did not mark the first entry alone: $(marks)"
}
down_marks_the_first
xdotool key Escape
wait_for '[ -z "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "Escape left the popup up"
# Shown again, the first Down goes to the first entry again: Enter toggles `main` (hides it), where
# settings would have kept it up.
down_marks_the_first
xdotool key Return
wait_for '[ -z "$(visible "^Vorkel\$")" ]' 50 || fail "Enter did not hide main"
[ -z "$(visible "^Vorkel Tray Menu\$")" ] || fail "the popup stayed up"
kill -0 $pid 2>/dev/null || fail "program ended"
echo "ok"

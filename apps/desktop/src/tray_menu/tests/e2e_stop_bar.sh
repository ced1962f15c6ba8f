#!/bin/bash
# Real windows under Xvfb and openbox: the page sets the stop hot key and shows the stop bar, which
# appears at the top centre without taking the focus from `main`; the hot key delivers "cua:stop-sharing"
# to the page and hides the bar, and the bar's Stop button delivers the same event.
# Usage: e2e_stop_bar.sh HOST (run through xvfb-run).
set -u
source "$(dirname "$0")/e2e_host_lib.sh"
start_host "$1"
# The page's first call shows its script has run and the glue is there.
wait_for "grep -q '\"command\":\"desktop_boot_ready\"' '$home/out.log'" 200 || fail "page never loaded"
xdotool windowactivate --sync "$main"
wait_for '[ "$(xdotool getactivewindow)" == "$main" ]' 50 || fail "main never active"

# The bar's page is built around a status text that tries to end its script; the Stop button working
# at the end shows it could not.
# Each event the page receives becomes one close_behavior_get call, which the host reports.
send '{"op":"eval","js":"var api = window.__ZYR__; api.event.listen(\"cua:stop-sharing\", function () { api.invoke(\"close_behavior_get\"); }).then(function () { return api.invoke(\"cua_set_stop_hotkey\", {shortcut: \"Ctrl+Shift+K\"}); }).then(function () { return api.invoke(\"cua_set_floating_bar\", {visible: true, sharedCount: 1, statusLabel: \"</script><script>document.body.remove()</script>\\u2028\\\"\\\\&\"}); });"}'
wait_for "grep -q '\"command\":\"cua_set_stop_hotkey\",\"ok\":true,\"op\":\"answer\",\"value\":\"true\"' '$home/out.log'" 100 || fail "hot key not set"
wait_for "grep -q '\"command\":\"cua_set_floating_bar\",\"ok\":true' '$home/out.log'" 100 || fail "bar not asked for"
wait_for '[ -n "$(visible "^Vorkel Computer Use\$")" ]' 100 || fail "bar never shown"
bar=$(visible '^Vorkel Computer Use$')
read -r x y w h <<<"$(geometry "$bar")"
[ "$x $y $w $h" == "790 12 340 44" ] || fail "bar not at the top centre: $x $y $w $h"
sleep 0.5  # time for a focus change to land, had the bar taken it
[ "$(xdotool getactivewindow)" == "$main" ] || fail "the bar took the focus"
# openbox keeps the focus on `main` either way; a zero user time tells any window manager not to focus it.
[ "$(xprop -id "$bar" _NET_WM_USER_TIME)" == "_NET_WM_USER_TIME(CARDINAL) = 0" ] || fail "the bar asks for the focus on map"

events=$(answers close_behavior_get)
xdotool key ctrl+shift+k
wait_for '[ "$(answers close_behavior_get)" -eq $((events + 1)) ]' 50 || fail "no event after the hot key"
wait_for '[ -z "$(visible "^Vorkel Computer Use\$")" ]' 50 || fail "hot key left the bar up"

send '{"op":"eval","js":"window.__ZYR__.invoke(\"cua_set_floating_bar\", {visible: true, sharedCount: 2});"}'
wait_for '[ -n "$(visible "^Vorkel Computer Use\$")" ]' 100 || fail "bar not shown again"
events=$(answers close_behavior_get)
xdotool mousemove $((x + w - 30)) $((y + 18)) click 1  # the Stop button sits at the right end of the pill
wait_for '[ "$(answers close_behavior_get)" -eq $((events + 1)) ]' 50 || fail "no event after the Stop button"
kill -0 $pid 2>/dev/null || fail "program ended"
echo "ok"

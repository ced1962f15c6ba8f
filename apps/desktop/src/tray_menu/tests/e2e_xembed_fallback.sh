#!/bin/bash
# Real windows under Xvfb and openbox with an XEmbed tray of our own, on a private session bus: with no
# watcher the tray icon docks in the XEmbed tray, and real clicks on it toggle `main` (hidden, not
# minimised: the tray shows the icon) and open the popup; a watcher appearing takes the icon over
# (it leaves the XEmbed tray), and when the watcher leaves the icon docks again.
# Usage: e2e_xembed_fallback.sh HOST XEMBED_TRAY WATCHER (run through xvfb-run and dbus-run-session).
set -u
source "$(dirname "$0")/e2e_host_lib.sh"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "no private session bus"; exit 77; }
export NO_AT_BRIDGE=1  # no accessibility bus started on the private bus

"$2" >"$home/tray.log" 2>&1 &
spawned="$!"
wait_for "grep -q '\"op\":\"ready\"' '$home/tray.log'" 50 || fail "XEmbed tray never ready: $(cat "$home/tray.log")"
docked() { grep -c '"op":"docked"' "$home/tray.log"; }
undocked() { grep -c '"op":"undocked"' "$home/tray.log"; }
wm_state() { xprop -id "$main" WM_STATE 2>/dev/null | awk '/window state:/{print $3}'; }

start_host "$1"
wait_for '[ "$(docked)" -eq 1 ]' 100 || fail "the icon never docked: $(cat "$home/tray.log")"
icon=$(grep -o '"window":[0-9]*' "$home/tray.log" | tail -1 | grep -o '[0-9]*$')
wait_for "xwininfo -id $icon 2>/dev/null | grep -q IsViewable" 50 || fail "the docked icon is not on screen"

# Real clicks on the docked icon.
xdotool windowactivate --sync "$main"
xdotool mousemove --window "$icon" 5 5 click 1
wait_for '[ -z "$(visible "^Vorkel\$")" ]' 50 || fail "a left click left main up"
[ "$(wm_state)" != "Iconic" ] || fail "main minimised although the XEmbed tray shows the icon"
xdotool mousemove --window "$icon" 5 5 click 1
wait_for '[ -n "$(visible "^Vorkel\$")" ]' 50 || fail "a left click did not bring main back"
xdotool mousemove --window "$icon" 5 5 click 3
wait_for '[ -n "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "a right click opened no popup"
wait_for 'xdotool key Escape; sleep 0.2; [ -z "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "Escape left the popup up"

# A watcher appears: the icon leaves the XEmbed tray for the bus; the watcher leaves: it docks again.
mkfifo "$home/watcher.in"
"$3" <"$home/watcher.in" >"$home/watcher.log" 2>&1 &
spawned="$spawned $!"
exec 4>"$home/watcher.in"
wait_for "grep -q '\"op\":\"item\"' '$home/watcher.log'" 100 || fail "no item once a watcher appeared: $(cat "$home/watcher.log")"
wait_for '[ "$(undocked)" -eq 1 ]' 50 || fail "the XEmbed icon stayed while the item is in use"
echo '{"op":"quit"}' >&4
wait_for '[ "$(docked)" -eq 2 ]' 100 || fail "the icon did not dock again after the watcher left: $(cat "$home/tray.log")"
kill -0 $pid 2>/dev/null || fail "program ended"
echo "ok"

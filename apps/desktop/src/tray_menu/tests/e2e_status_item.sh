#!/bin/bash
# Real windows under Xvfb and openbox, on a private session bus with a watcher and host of our own:
# the tray icon registers as a StatusNotifierItem with its properties and icon; Activate toggles
# `main`, ContextMenu and SecondaryActivate open the popup at the host's position; hiding `main`
# minimises it once the watcher has no host, and again after the watcher has left the bus (XEmbed,
# with no XEmbed tray here).
# Usage: e2e_status_item.sh HOST WATCHER (run through xvfb-run and dbus-run-session).
set -u
source "$(dirname "$0")/e2e_host_lib.sh"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "no private session bus"; exit 77; }
export NO_AT_BRIDGE=1  # no accessibility bus started on the private bus

mkfifo "$home/watcher.in"
"$2" <"$home/watcher.in" >"$home/watcher.log" 2>&1 &
watcher=$!
spawned="$watcher"
exec 4>"$home/watcher.in"
wait_for "grep -q '\"op\":\"ready\"' '$home/watcher.log'" 50 || fail "watcher never ready: $(cat "$home/watcher.log")"
tell() { echo "$1" >&4; }
# The watcher's answer lines since the last mark.
seen() { tail -n +$((mark + 1)) "$home/watcher.log" | grep -q "$1"; }
mark_log() { mark=$(wc -l <"$home/watcher.log"); }
call() {  # method op, x, y
  mark_log
  tell "{\"op\":\"$1\",\"x\":$2,\"y\":$3}"
  wait_for "seen '\"ok\":true,\"op\":\"called\"'" 50 || fail "$1 not answered: $(cat "$home/watcher.log")"
}
# Whether the window manager has `main` hidden (withdrawn) or minimised (iconic).
wm_state() { xprop -id "$main" WM_STATE 2>/dev/null | awk '/window state:/{print $3}'; }

start_host "$1"
wait_for "grep -q '\"op\":\"item\"' '$home/watcher.log'" 100 || fail "the item never registered: $(cat "$home/watcher.log")"
item=$(grep '"op":"item"' "$home/watcher.log" | head -1)
for want in '"Category":"ApplicationStatus"' '"Status":"Active"' '"Title":"Vorkel"' '"ToolTip":"Vorkel"' \
  '"ItemIsMenu":false' '"Id":"[^"]*main-tray"' '"bytes":16384,"firstPixel":\[[0-9,]*\],"size":"64x64"' '"service":"org.kde.StatusNotifierItem-'; do
  echo "$item" | grep -q "$want" || fail "item lacks $want: $item"
done

# Left click: main, visible and focused, is hidden (a host shows the icon); again: shown.
xdotool windowactivate --sync "$main"
call activate 10 10
wait_for '[ -z "$(visible "^Vorkel\$")" ]' 50 || fail "Activate left main up"
[ "$(wm_state)" != "Iconic" ] || fail "main minimised although a host shows the icon"
call activate 10 10
wait_for '[ -n "$(visible "^Vorkel\$")" ]' 50 || fail "Activate did not bring main back"

# Right click: the popup just above the host's position, centred on it.
call context_menu 1000 800
wait_for '[ -n "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "ContextMenu opened no popup"
popup=$(visible '^Vorkel Tray Menu$')
read -r x y w h <<<"$(geometry "$popup")"
[ "$x $y $w $h" == "888 594 224 198" ] || fail "popup not at the ContextMenu position: $x $y $w $h"
wait_for 'xdotool key Escape; sleep 0.2; [ -z "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "Escape left the popup up"
call secondary_activate 500 500
wait_for '[ -n "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "SecondaryActivate opened no popup"
read -r x y w h <<<"$(geometry "$(visible '^Vorkel Tray Menu$')")"
[ "$x $y" == "388 294" ] || fail "popup not at the SecondaryActivate position: $x $y"
wait_for 'xdotool key Escape; sleep 0.2; [ -z "$(visible "^Vorkel Tray Menu\$")" ]' 50 || fail "Escape left the popup up"

# The watcher loses its host: hiding main minimises it instead.
tell '{"op":"host","registered":false}'
sleep 0.5
xdotool windowactivate --sync "$main"
call activate 10 10
wait_for '[ "$(wm_state)" == "Iconic" ]' 50 || fail "main not minimised with no host: $(wm_state)"
tell '{"op":"host","registered":true}'
call activate 10 10
wait_for '[ -n "$(visible "^Vorkel\$")" ]' 50 || fail "Activate did not restore main"

# The watcher leaves the bus: the tray falls back to XEmbed, which nothing hosts here.
tell '{"op":"quit"}'
wait_for "! kill -0 $watcher 2>/dev/null" 50 || fail "watcher did not end"
sleep 0.5
xdotool windowactivate --sync "$main"
send '{"op":"tray_click","button":"left","x":10,"y":10}'
wait_for '[ "$(wm_state)" == "Iconic" ]' 50 || fail "main not minimised with no tray at all: $(wm_state)"
kill -0 $pid 2>/dev/null || fail "program ended"
echo "ok"

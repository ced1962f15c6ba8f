#!/bin/bash
# Real windows under Xvfb and openbox, on a private session bus with a watcher and host of our own:
# the tray icon registers as a StatusNotifierItem with its properties and icon; Activate toggles
# `main`, ContextMenu and SecondaryActivate open the popup at the host's position; hiding `main`
# minimises it once the watcher has no host, and again after the watcher has left the bus (XEmbed,
# with no XEmbed tray here). A tray icon the page makes is an item of its own whose clicks reach the page.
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

# The watcher loses its host: hiding main minimises it instead, once the program has asked after it.
mark_log
tell '{"op":"host","registered":false}'
wait_for "seen '\"op\":\"host-read\",\"registered\":false'" 100 || fail "the program never asked after the host"
xdotool windowactivate --sync "$main"
call activate 10 10
wait_for '[ "$(wm_state)" == "Iconic" ]' 50 || fail "main not minimised with no host: $(wm_state)"
tell '{"op":"host","registered":true}'
call activate 10 10
wait_for '[ -n "$(visible "^Vorkel\$")" ]' 50 || fail "Activate did not restore main"

# A second icon made by the page: its own item; its clicks reach the page, which here answers by
# changing the icon's tooltip, so the host sees them arrive. Removed, it leaves the bus.
mark_log
send '{"op":"eval","js":"__ZYR__.event.listen(\"tray-icon\", function (e) { var p = e.payload; if (p.buttonState === \"Up\") __ZYR__.invoke(\"plugin:tray|set_tooltip\", {rid: window.pageTray, tooltip: p.id + \" \" + p.button + \" \" + p.position.x + \",\" + p.position.y}); }).then(function () { return __ZYR__.invoke(\"plugin:tray|new\", {options: {id: \"page\", tooltip: \"Second\", title: \"Page\"}}); }).then(function (made) { window.pageTray = made.rid; });"}'
wait_for "seen '\"Id\":\"[^\"]*-page\"'" 100 || fail "the page's icon never registered: $(cat "$home/watcher.log")"
seen '"Title":"Page","ToolTip":"Second"' || fail "page icon's title or tooltip: $(cat "$home/watcher.log")"
call context_menu 300 400
wait_for "seen '\"ToolTip\":\"page Right 300,400\"'" 50 || fail "the page never heard the click: $(cat "$home/watcher.log")"
[ -z "$(visible "^Vorkel Tray Menu\$")" ] || fail "the page's icon opened the program's popup"
# With a menu from the menu module, the right click pops it up at the host's position; the item
# picked reaches the page as a menu event (the page answers again through the tooltip).
send '{"op":"eval","js":"__ZYR__.event.listen(\"zyr://menu-event\", function (e) { __ZYR__.invoke(\"plugin:tray|set_tooltip\", {rid: window.pageTray, tooltip: \"menu \" + e.payload.id}); }).then(function () { return __ZYR__.invoke(\"plugin:menu|new\", {kind: \"MenuItem\", options: {id: \"pick\", text: \"Pick me\"}}); }).then(function (item) { return __ZYR__.invoke(\"plugin:menu|new\", {kind: \"Menu\", options: {items: [item.rid]}}); }).then(function (menu) { return __ZYR__.invoke(\"plugin:tray|set_menu\", {rid: window.pageTray, menu: menu.rid}); }).then(function () { return __ZYR__.invoke(\"plugin:tray|set_title\", {rid: window.pageTray, title: \"menu set\"}); });"}'
wait_for "grep -q '\"Title\":\"menu set\"' '$home/watcher.log'" 50 || fail "the page's menu was never set: $(cat "$home/watcher.log")"
mark_log
call context_menu 600 500
wait_for "seen '\"ToolTip\":\"page Right 600,500\"'" 50 || fail "the page never heard the click that opened its menu"
wait_for "xwininfo -root -tree | grep -q ' +600+500\$'" 100 || fail "the page's menu never showed at 600,500"
xdotool mousemove 630 512 click 1
wait_for "seen '\"ToolTip\":\"menu pick\"'" 50 || fail "the picked item never reached the page: $(cat "$home/watcher.log")"
page_item=$(grep -o '"service":"[^"]*"' "$home/watcher.log" | tail -1)
mark_log
send '{"op":"eval","js":"__ZYR__.invoke(\"plugin:tray|remove_by_id\", {id: \"page\"});"}'
wait_for "seen '\"op\":\"unregistered\"'" 50 || fail "the page's icon stayed on the bus"
seen "$page_item" || fail "another item left the bus: $(cat "$home/watcher.log")"

# The watcher leaves the bus: the tray falls back to XEmbed, which nothing hosts here.
tell '{"op":"quit"}'
wait_for "! kill -0 $watcher 2>/dev/null" 50 || fail "watcher did not end"
sleep 0.5
xdotool windowactivate --sync "$main"
send '{"op":"tray_click","button":"left","x":10,"y":10}'
wait_for '[ "$(wm_state)" == "Iconic" ]' 50 || fail "main not minimised with no tray at all: $(wm_state)"
kill -0 $pid 2>/dev/null || fail "program ended"
echo "ok"

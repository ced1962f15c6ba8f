#!/bin/bash
# A Wayland session: weston's headless compositor with Xwayland, a private session bus with our own
# watcher and host. The program starts (no exit 101), runs on X11 through Xwayland and shows `main`;
# its tray icon is a bus item; hiding `main` to the tray unmaps it while a host shows the icon, and
# leaves it on screen once none does (hidden it could not be reached again; weston's X window manager
# ignores the minimise request, so only "not hidden" can be seen here).
# Usage: e2e_wayland_session.sh HOST WATCHER (run through dbus-run-session). Exit 77 when a tool is missing.
set -u
for tool in weston Xwayland; do command -v $tool >/dev/null || { echo "missing $tool"; exit 77; }; done
source "$(dirname "$0")/e2e_host_lib.sh"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "no private session bus"; exit 77; }
export NO_AT_BRIDGE=1  # no accessibility bus started on the private bus

# Nothing of an outer X server: the program must find Xwayland through the session. The compositor is
# the window manager here, and ends its Xwayland when it ends.
unset DISPLAY
weston --backend=headless-backend.so --xwayland --socket=wayland-vorkel --idle-time=0 --width=1920 --height=1080 \
  >"$home/weston.log" 2>&1 &
wm=$!
wait_for "grep -q 'xserver listening on display' '$home/weston.log'" 100 || fail "weston started no Xwayland: $(cat "$home/weston.log")"
export WAYLAND_DISPLAY=wayland-vorkel XDG_SESSION_TYPE=wayland
DISPLAY=$(grep -o 'xserver listening on display :[0-9]*' "$home/weston.log" | grep -o ':[0-9]*$')
export DISPLAY

mkfifo "$home/watcher.in"
"$2" <"$home/watcher.in" >"$home/watcher.log" 2>&1 &
spawned="$!"
exec 4>"$home/watcher.in"
wait_for "grep -q '\"op\":\"ready\"' '$home/watcher.log'" 50 || fail "watcher never ready"
# Closing `main` hides it to the tray without asking (the settings folder is named after the identifier).
mkdir -p "$home/.config/com.halvorin.vorkel"
printf '{\n  "behavior": "minimize_to_tray",\n  "backgroundCloseConfirmed": true\n}\n' \
  >"$home/.config/com.halvorin.vorkel/close-behavior.json"

run_host "$1"
wait_for "grep -q '\"op\":\"item\"' '$home/watcher.log'" 100 || fail "the tray item never registered: $(cat "$home/watcher.log")"
# The page has booted: its calls reach the program.
wait_for "grep -q '\"command\":\"desktop_boot_ready\",\"ok\":true' '$home/out.log'" 200 || fail "page never booted"
mapped() { xwininfo -id "$main" | grep -q 'IsViewable'; }
close_main() { send '{"op":"eval","js":"__ZYR__.invoke(\"plugin:window|close\", {})"}'; }

close_main
wait_for '! mapped' 50 || fail "main not hidden to the tray while a host shows the icon"
echo '{"op":"activate","x":5,"y":5}' >&4
wait_for 'mapped' 50 || fail "Activate did not bring main back"
mark=$(wc -l <"$home/watcher.log")
echo '{"op":"host","registered":false}' >&4
wait_for "tail -n +\$((mark + 1)) '$home/watcher.log' | grep -q '\"op\":\"host-read\",\"registered\":false'" 100 ||
  fail "the program never asked after the host"
close_main
sleep 1
mapped || fail "main hidden although no host shows the icon"
kill -0 $pid 2>/dev/null || fail "program ended"
echo "ok"

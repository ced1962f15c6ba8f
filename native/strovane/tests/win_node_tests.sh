#!/usr/bin/env bash
# The add-on's Node tests in Windows Node.js under wine, all files in one node.exe:
#   win_node_tests.sh NODE_EXE TEST_FILE...
# node.exe's standard output must be a file or a console there (writes to a pipe fail with EBADF),
# so it goes to a file shown afterwards; the test runner's own children would write to pipes, so the
# files run in its process. Node.js 22 refuses to start on the Windows 7 that wine's prefix reports:
# wine reports Windows 10 to node.exe alone.
set -uo pipefail
node=$1
shift
wine reg add 'HKCU\Software\Wine\AppDefaults\node.exe' /v Version /d win10 /f >/dev/null 2>&1 ||
  { echo "cannot tell wine to report Windows 10 to node.exe" >&2; exit 1; }
out=$(mktemp)
nothing=$(mktemp)  # its standard input: an empty file, nothing of the caller's
trap 'rm -f "$out" "$nothing"' EXIT
# A crash ends node.exe at once (wine's debugger would wait), and counts as a failure whatever wine's
# exit code: only a run that reached its summary without failures passes.
WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d" \
  wine "$node" --test --experimental-test-isolation=none --test-reporter=tap "$@" <"$nothing" >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" -eq 0 ] && ! grep -q '^# fail 0$' "$out"; then
  echo "node.exe ended without its summary" >&2
  status=1
fi
exit "$status"

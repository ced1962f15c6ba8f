#!/usr/bin/env bash
# Run by scripts/wine-tests among the tests it runs. What the first wine program of a session starts
# (the prefix's services, the desktop's keeper) outlives it and keeps every descriptor it had: a test
# must hold nothing of the harness's, and meet those already running, started before ctest was.
set -uo pipefail
fail() { echo "FAIL: $*" >&2; status=1; }
status=0

# Not the keeper's pipe, which scripts/wine-tests holds open on fd 9 until the end.
keeper=$(readlink -f "$WINEPREFIX.keeper")
for fd in /proc/$$/fd/*; do
  [ "$(readlink "$fd")" != "$keeper" ] || fail "the test was given descriptor ${fd##*/}, the keeper's pipe"
done

# The prefix's processes, by the WINEPREFIX they carry; started before the ctest that runs this.
started() { awk '{ print $22 }' "/proc/$1/stat"; }
ctest_started=$(started "$PPID")
for wanted in 'services.exe' 'explorer.exe /desktop'; do
  found=""
  for pid in $(pgrep -f "$wanted"); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    found=$pid
    [ "$(started "$pid")" -lt "$ctest_started" ] ||
      fail "$wanted of this prefix (process $pid) started after ctest did: a test's wine started it"
  done
  [ -n "$found" ] || fail "no $wanted of this prefix runs: the tests' wine starts it"
done
exit "$status"

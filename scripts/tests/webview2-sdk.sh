#!/usr/bin/env bash
# scripts/webview2-sdk against a stand-in NuGet client: the checked hash is kept and a warm run
# compares it with the pin, so a pin whose hash changed for the same version is fetched and checked
# again (and a folder of the old form, with an empty .checked, too).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A copy of the script beside a pin of our own; the stand-in dotnet restores whatever package
# $work/serve holds and counts its restores.
mkdir -p "$work/repo/scripts" "$work/bin" "$work/pkg/build/native/include" "$work/pkg/build/native/x64"
cp "$here/../webview2-sdk" "$work/repo/scripts/"
cat >"$work/bin/dotnet" <<'FAKE'
#!/usr/bin/env bash
[ "$1" = --version ] && { echo 8.0.100; exit 0; }
echo restore >>"$WORK/restores"
args="$*"
packages=${args##*--packages }
dir=$packages/microsoft.web.webview2/1.0.1/
mkdir -p "$dir"
cp "$WORK/serve" "$dir/microsoft.web.webview2.1.0.1.nupkg"
FAKE
chmod +x "$work/bin/dotnet"
export WORK=$work PATH=$work/bin:$PATH VORKEL_WIN64_DEPS=$work/cache
package() {  # a package whose header says $1
  echo "$1" >"$work/pkg/build/native/include/WebView2.h"
  echo dll >"$work/pkg/build/native/x64/WebView2Loader.dll"
  touch -d 2026-01-01 "$work/pkg/build/native/include/WebView2.h" "$work/pkg/build/native/x64/WebView2Loader.dll"
  rm -f "$work/serve.zip" && (cd "$work/pkg" && 7z a -tzip -bd "$work/serve.zip" build >/dev/null)
  mv "$work/serve.zip" "$work/serve"
  sha512sum "$work/serve" | cut -d' ' -f1
}
pin() { echo "1.0.1 $1" >"$work/repo/scripts/webview2-sdk.pin"; }
restores() { [ -f "$work/restores" ] && wc -l <"$work/restores" || echo 0; }
sdk=$work/cache/webview2-1.0.1

first=$(package first)
pin "$first"
"$work/repo/scripts/webview2-sdk" 2>/dev/null
[ "$(cat "$sdk/.checked")" = "$first" ] || fail "the checked hash is not kept"
"$work/repo/scripts/webview2-sdk"
[ "$(restores)" = 1 ] || fail "a warm run with the same pin asked the registry"

# The same version, another hash: the registry still serves the first package, which the new pin
# refuses; the folder keeps saying what it was checked against.
second=$(package second)
pin "$second"
package first >/dev/null
if "$work/repo/scripts/webview2-sdk" 2>/dev/null; then fail "a package not matching the changed pin was taken"; fi
[ "$(restores)" = 2 ] || fail "a pin whose hash changed was not fetched again"
[ "$(cat "$sdk/.checked")" = "$first" ] || fail "the refused package's folder claims the new hash"

# Served what the new pin names: unpacked over the old folder.
package second >/dev/null
"$work/repo/scripts/webview2-sdk" 2>/dev/null
[ "$(cat "$sdk/.checked")" = "$second" ] && grep -qx second "$sdk/build/native/include/WebView2.h" ||
  fail "the package of the new pin did not replace the old one"

# A folder checked by an earlier script holds an empty .checked: fetched and checked again.
: >"$sdk/.checked"
"$work/repo/scripts/webview2-sdk" 2>/dev/null
[ "$(restores)" = 4 ] && [ "$(cat "$sdk/.checked")" = "$second" ] || fail "an empty .checked was trusted"
echo "webview2-sdk: warm checks compare the kept hash with the pin"

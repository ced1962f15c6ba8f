#!/bin/sh
# macos_check.sh NM OBJDUMP LIPO ADDON HEADER "ARCHS": the macOS add-on holds exactly the
# architectures named (e.g. "arm64 x86_64"), and in each: it is a dynamic library exporting Node's
# module entry and the producer header's 19 functions and nothing else, linking no library but
# libSystem, libbsm, CoreFoundation and IOSurface, and looking every Node-API and libuv function up in
# the loading process (flat namespace).
set -eu
nm=$1 objdump=$2 lipo=$3 addon=$4 header=$5 archs=$6
expected=$(mktemp) actual=$(mktemp) allowed=$(mktemp)
trap 'rm -f "$expected" "$actual" "$allowed"' EXIT
fail() { echo "$addon: $*" >&2; exit 1; }

got=$("$lipo" -archs "$addon" | tr ' ' '\n' | grep . | sort | tr '\n' ' ')
want=$(printf '%s\n' $archs | sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "holds the architectures $got, not $want"

{
  printf '%s\n' napi_register_module_v1 node_api_module_get_api_version_v1
  grep '^ZYR_STROVANE_API' "$header" | sed 's/(.*//; s/.*[ *]//'
} | sort >"$expected"
functions=$(grep -c '^zyr_strovane_' "$expected")
[ "$functions" -eq 19 ] || fail "the producer header declares $functions functions, not 19"
printf '%s\n' /usr/lib/libSystem.B.dylib /usr/lib/libbsm.0.dylib \
  /System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation \
  /System/Library/Frameworks/IOSurface.framework/Versions/A/IOSurface | sort >"$allowed"

for arch in $archs; do
  type=$("$objdump" --macho --arch="$arch" --private-header "$addon" | awk '$1 ~ /^MH_MAGIC/ { print $5 }')
  [ "$type" = DYLIB ] || fail "its $arch part is a ${type:-file of no known type}, not a dynamic library"

  "$nm" --arch="$arch" -g --defined-only "$addon" | awk '{ print $NF }' | sed 's/^_//' | sort >"$actual"
  if ! diff -u "$expected" "$actual"; then
    fail "its $arch part's exports differ from the list above (- missing, + extra)"
  fi

  # The first line names the file, the second is the library's own name.
  "$objdump" --macho --arch="$arch" --dylibs-used "$addon" | tail -n +3 | awk '{ print $1 }' | sort >"$actual"
  extra=$(comm -13 "$allowed" "$actual")
  [ -z "$extra" ] || fail "its $arch part links libraries it should not: $extra"

  # Each bound symbol is a row ending in its library and its name.
  bound=$("$objdump" --macho --arch="$arch" --bind --lazy-bind "$addon" |
    awk '$NF ~ /^_(napi|node_api|uv)_/ { print $(NF - 1), $NF }')
  [ -n "$bound" ] || fail "its $arch part calls no Node-API function"
  elsewhere=$(echo "$bound" | awk '$1 != "flat-namespace" { print $2 " from " $1 }')
  [ -z "$elsewhere" ] || fail "its $arch part binds Node-API to a library: $elsewhere"
done

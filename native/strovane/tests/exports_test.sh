#!/bin/sh
# exports_test.sh NM ADDON HEADER: the add-on's defined dynamic symbols must be exactly Node's module
# entry plus every function the producer header declares (19), so nothing internal leaks out.
set -eu
nm=$1 addon=$2 header=$3
expected=$(mktemp) actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT

{
  printf '%s\n' napi_register_module_v1 node_api_module_get_api_version_v1
  grep '^ZYR_STROVANE_API' "$header" | sed 's/(.*//; s/.*[ *]//'
} | sort >"$expected"
"$nm" -D --defined-only "$addon" | awk '{ print $NF }' | sort >"$actual"

functions=$(grep -c '^zyr_strovane_' "$expected")
if [ "$functions" -ne 19 ]; then
  echo "the producer header declares $functions functions, not 19" >&2
  exit 1
fi
if ! diff -u "$expected" "$actual"; then
  echo "the add-on's exports differ from the list above (- missing, + extra)" >&2
  exit 1
fi

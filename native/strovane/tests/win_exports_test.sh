#!/bin/sh
# win_exports_test.sh OBJDUMP ADDON HEADER: the Windows add-on's export table holds exactly Node's
# module entry; none of the producer header's 19 functions is exported.
set -eu
objdump=$1 addon=$2 header=$3
expected=$(mktemp) actual=$(mktemp) functions=$(mktemp)
trap 'rm -f "$expected" "$actual" "$functions"' EXIT

printf '%s\n' napi_register_module_v1 node_api_module_get_api_version_v1 | sort >"$expected"
grep '^ZYR_STROVANE_API' "$header" | sed 's/(.*//; s/.*[ *]//' | sort >"$functions"
count=$(wc -l <"$functions")
if [ "$count" -ne 19 ]; then
  echo "the producer header declares $count functions, not 19" >&2
  exit 1
fi
# The name table follows "[Ordinal/Name Pointer] Table"; each row is "[ n] name" (or "+base[ n] name").
"$objdump" -p "$addon" | awk '
  /\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
  table && /^[[:space:]]*$/ { table = 0 }
  table { print $NF }' | sort >"$actual"
if [ ! -s "$actual" ]; then
  echo "no export table found in $addon" >&2
  exit 1
fi
if ! diff -u "$expected" "$actual"; then
  echo "the add-on's exports differ from the list above (- missing, + extra)" >&2
  exit 1
fi

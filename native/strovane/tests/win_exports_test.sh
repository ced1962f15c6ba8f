#!/bin/sh
# win_exports_test.sh READOBJ ADDON HEADER MACHINE DLL...: the Windows add-on is built for MACHINE
# (as llvm-readobj names it, e.g. IMAGE_FILE_MACHINE_ARM64), its export table holds exactly Node's
# module entry (none of the producer header's 19 functions), and it imports from no DLL but those
# named (the system's and node.exe; case does not matter, as on Windows).
set -eu
readobj=$1 addon=$2 header=$3 machine=$4
shift 4
expected=$(mktemp) actual=$(mktemp) functions=$(mktemp) allowed=$(mktemp)
trap 'rm -f "$expected" "$actual" "$functions" "$allowed"' EXIT

got=$("$readobj" --file-headers "$addon" | awk '$1 == "Machine:" { print $2; exit }')
if [ "$got" != "$machine" ]; then
  echo "$addon is built for ${got:-no known machine}, not $machine" >&2
  exit 1
fi

printf '%s\n' napi_register_module_v1 node_api_module_get_api_version_v1 | sort >"$expected"
grep '^ZYR_STROVANE_API' "$header" | sed 's/(.*//; s/.*[ *]//' | sort >"$functions"
count=$(wc -l <"$functions")
if [ "$count" -ne 19 ]; then
  echo "the producer header declares $count functions, not 19" >&2
  exit 1
fi
# Each export is a block "Export {", "Ordinal: n", "Name: name", "RVA: ...". An unnamed one is
# shown as "#ordinal"; lld writes an empty slot (no name, RVA 0) where the ordinals begin at 0.
"$readobj" --coff-exports "$addon" | awk '
  $1 == "Ordinal:" { ordinal = $2; name = "" }
  $1 == "Name:" { name = $2 }
  $1 == "RVA:" && (name != "" || $2 != "0x0") { print (name != "" ? name : "#" ordinal) }' | sort >"$actual"
if [ ! -s "$actual" ]; then
  echo "no export table found in $addon" >&2
  exit 1
fi
if ! diff -u "$expected" "$actual"; then
  echo "the add-on's exports differ from the list above (- missing, + extra)" >&2
  exit 1
fi

# Each imported DLL is a block "Import {", "Name: dll", ..., "Symbol: ..." lines.
printf '%s\n' "$@" | tr '[:upper:]' '[:lower:]' | sort -u >"$allowed"
"$readobj" --coff-imports "$addon" | awk '$1 == "Name:" { print $2 }' | tr '[:upper:]' '[:lower:]' |
  sort -u >"$actual"
extra=$(comm -13 "$allowed" "$actual")
if [ -n "$extra" ]; then
  echo "the add-on imports from DLLs it should not:" $extra >&2
  exit 1
fi
if ! grep -qx node.exe "$actual"; then
  echo "the add-on does not import Node-API from node.exe" >&2
  exit 1
fi

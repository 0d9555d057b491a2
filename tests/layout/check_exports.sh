#!/usr/bin/env bash
# Every function a header marks VZ_API, and every name listed in the names
# file (one per line, sorted: the functions the library is known by, kept
# current as functions are added), is exported from the shared library with
# C linkage; file-local helpers (leading underscore) and C++ symbols are not.
set -u
lib=$1
src=$2
names=${3:-}
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
declared=$(grep -rh --include='*.h' -v '^#' "$src" | grep -oE 'VZ_API[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\(' \
  | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*\($/\1/' | sort -u)
status=0
count=0
for name in $declared; do
  count=$((count + 1))
  if ! grep -qx "$name" <<<"$exported"; then
    echo "not exported: $name"
    status=1
  fi
done
listed=0
if [ -n "$names" ]; then
  if ! LC_ALL=C sort -uc "$names"; then
    echo "names file not sorted or has duplicates: $names"
    status=1
  fi
  while IFS= read -r name; do
    [ -z "$name" ] && continue
    listed=$((listed + 1))
    if ! grep -qx "$name" <<<"$exported"; then
      echo "listed but not exported: $name"
      status=1
    fi
  done <"$names"
fi
# Template instances of the standard library are weak and keep their default
# visibility; any other C++ symbol is ours and should not be exported.
bad=$(grep -E '^(_vz|_vezor|_Z)' <<<"$exported" \
  | grep -vE '^_Z(N|NK|T[VIS]N?|GV)?(St|Sa|Ss|9__gnu_cxx)' || true)
if [ -n "$bad" ]; then
  echo "exported but should be hidden:"
  echo "$bad" | head -n 20
  status=1
fi
echo "checked $count declared names and $listed listed names"
exit $status

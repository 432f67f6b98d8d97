#!/usr/bin/env bash
# check_exports.sh LIBRARY [HEADER]: the shared library's dynamic symbol table
# defines the two factories and the functions zeltosdk_c.h declares (all of
# them zeltosdk_*), nothing else, and each of them as a function.
set -euo pipefail
lib=${1:?usage: check_exports.sh LIBRARY [HEADER]}
header=${2:-$(cd "$(dirname "$0")/../.." && pwd)/include/zeltosdk/zeltosdk_c.h}
# The name before the parenthesis of every ZELTOSDK_EXPORT declaration.
declared=$(tr '\n' ' ' <"$header" | grep -o 'ZELTOSDK_EXPORT [^(]*(' |
  sed 's/($//; s/.*[ *]//' | sort -u)
[ -n "$declared" ] || { echo "no ZELTOSDK_EXPORT declarations in $header" >&2; exit 1; }
if echo "$declared" | grep -v '^zeltosdk_'; then
  echo "$header declares exports outside zeltosdk_ (above)" >&2
  exit 1
fi
expected=$(printf 'getZeltoSDKInstance\ngetZeltoSDKInstanceWin\n%s\n' "$declared" | sort -u)
actual=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic exports of $lib (< expected, > exported):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
# Every one must be a function in the text section.
want=$(echo "$expected" | wc -l)
if [ "$(nm -D --defined-only "$lib" | awk '$2 == "T"' | wc -l)" -ne "$want" ]; then
  echo "exports of $lib are not all text symbols:" >&2
  nm -D --defined-only "$lib" >&2
  exit 1
fi
echo "exports of $(basename "$lib"): the two factories and $(echo "$declared" | wc -l) zeltosdk_ functions"

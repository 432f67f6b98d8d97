#!/usr/bin/env bash
# check_exports.sh LIBRARY: the shared library defines exactly the two factories
# in its dynamic symbol table and nothing else.
set -euo pipefail
lib=${1:?usage: check_exports.sh LIBRARY}
expected=$'getZeltoSDKInstance\ngetZeltoSDKInstanceWin'
actual=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic exports of $lib:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
# Both must be functions in the text section.
if [ "$(nm -D --defined-only "$lib" | awk '$2 == "T"' | wc -l)" -ne 2 ]; then
  echo "factories of $lib are not both text symbols:" >&2
  nm -D --defined-only "$lib" >&2
  exit 1
fi
echo "exports of $(basename "$lib"): $(echo "$actual" | tr '\n' ' ')"

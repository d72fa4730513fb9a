#!/usr/bin/env bash
# Compares a shared library's exported symbols with the expected lists, exactly.
# usage: check_exports.sh NM LIBRARY EXPECTED_LIST...
set -euo pipefail
nm=$1 lib=$2
shift 2
expected=$(cat "$@" | sort)
actual=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sed 's/@.*//' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exports of $lib differ (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) exports as expected in $lib"

#!/usr/bin/env bash
# The folder every test gets as TMPDIR.
#   check_scratch.sh clear DIR   empties it before the tests run
#   check_scratch.sh check DIR   after them: removes it, or fails, naming
#                                what is there, when a test left anything
set -euo pipefail
mode=$1
dir=$2
case $mode in
clear)
  chmod -R u+rwx "$dir" 2>/dev/null || true
  rm -rf "$dir"
  mkdir -p "$dir"
  ;;
check)
  left=$(find "$dir" -mindepth 1 -maxdepth 1 2>/dev/null | sort)
  if [ -n "$left" ]; then
    echo "tests left these in their TMPDIR ($dir):"
    echo "$left" | sed 's/^/  /'
    exit 1
  fi
  rmdir "$dir" 2>/dev/null || true
  echo "nothing left in $dir"
  ;;
*)
  echo "usage: $0 clear|check DIR" >&2
  exit 2
  ;;
esac

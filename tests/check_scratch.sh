#!/usr/bin/env bash
# The folder every test gets as TMPDIR.
#   check_scratch.sh clear DIR   empties it before the tests run
#   check_scratch.sh check DIR   after them: removes it, or fails, naming
#                                what is there, when a test left anything
#   check_scratch.sh sources DIR fails when a test below DIR makes a scratch
#                                file or folder of its own instead of taking a
#                                TempDir (tests/support/temp_dir.h), which
#                                honours TMPDIR and removes what it holds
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
sources)
  own=$(grep -rnE 'mkdtemp|mkstemp|temp_directory_path|tmpnam|tmpfile *\(|"/tmp' "$dir" \
          --include='*.cpp' --include='*.h' | grep -v '/support/temp_dir\.h:' || true)
  if [ -n "$own" ]; then
    echo "these make scratch files or folders of their own; take a TempDir or TempDrive:"
    echo "$own" | sed 's/^/  /'
    exit 1
  fi
  echo "every scratch folder is a TempDir"
  ;;
*)
  echo "usage: $0 clear|check|sources DIR" >&2
  exit 2
  ;;
esac

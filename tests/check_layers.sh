#!/usr/bin/env bash
# Every include under src/ points down the layers: a folder includes only
# folders below it, inside pc/ the devices (hw/) and the host side (host/)
# meet only in the interfaces between them (backend/), and above pc/ no
# file includes a POSIX, network, ncurses or directory header.
#   check_layers.sh SRC_DIR
set -euo pipefail
src=$1
# Rank of each folder: an include must go to a lower rank (or stay home).
declare -A rank=([pc]=0 [store]=1 [ui]=1 [serial]=1 [zmodem]=2 [keytree]=3 [mail]=4
                 [files]=5 [hdredit]=6 [shell]=7)
# What each part of pc/ may include besides itself.
declare -A pc_allowed=([backend]="" [hw]="backend" [host]="backend" [dos]="backend hw host"
                       [.]="backend hw host dos")
bad=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  folder=${rel%%/*}
  [ -n "${rank[$folder]+x}" ] || { echo "$rel: folder $folder has no rank here"; bad=1; continue; }
  while IFS= read -r target; do
    to=${target%%/*}
    [ -n "${rank[$to]+x}" ] || continue
    if [ "$to" != "$folder" ] && [ "${rank[$to]}" -ge "${rank[$folder]}" ]; then
      echo "$rel includes $target: $folder may not reach $to"
      bad=1
    fi
    if [ "$folder" = pc ] && [ "$to" = pc ]; then
      inner=${rel#pc/}
      part=.
      case $inner in */*) part=${inner%%/*} ;; esac
      rest=${target#pc/}
      tpart=.
      case $rest in */*) tpart=${rest%%/*} ;; esac
      if [ "$tpart" != "$part" ] && ! [[ " ${pc_allowed[$part]} " == *" $tpart "* ]]; then
        echo "$rel includes $target: pc/$part may not reach pc/$tpart"
        bad=1
      fi
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
  if [ "$folder" != pc ]; then
    while IFS= read -r header; do
      echo "$rel includes <$header>: only pc/ talks to the host"
      bad=1
    done < <(sed -n 's/^#include <\([^>]*\)>.*/\1/p' "$file" |
             grep -E '^(unistd|fcntl|poll|dirent|termios|pthread|signal|netdb|curses|ncurses.*)\.h$|^(sys|arpa|netinet)/|^filesystem$' || true)
  fi
done < <(find "$src" -name '*.cpp' -print0 -o -name '*.h' -print0)
[ "$bad" = 0 ] && echo "every include under $src points down its layers"
exit "$bad"

#!/usr/bin/env bash
# Waits until a screen has settled after an action, so that a screenshot taken then shows the
# result: the screen shows something other than before the action, and has not changed for a while.
#   scripts/screen_settled.sh <picture before the action> <work folder> <capture command>...
# The capture command writes the screen's pixels alone (nothing that changes with the time it is
# taken) to its standard output. Pictures are taken every SETTLE_INTERVAL seconds (0.5); the screen
# has settled once SETTLE_STILL pictures in a row (6) equal the one before them; at most SETTLE_LIMIT
# pictures (180) are taken. Ends with 0 once settled, 1 when the limit came first.
set -euo pipefail
before=$1
work=$2
shift 2
interval=${SETTLE_INTERVAL:-0.5}
still=${SETTLE_STILL:-6}
limit=${SETTLE_LIMIT:-180}

last=$work/screen-last
now=$work/screen-now
trap 'rm -f "$last" "$now"' EXIT
"$@" >"$last"
same=0
for ((i = 0; i < limit; i++)); do
  sleep "$interval"
  "$@" >"$now"
  if cmp -s "$now" "$last" && ! cmp -s "$now" "$before"; then
    same=$((same + 1))
  else
    same=0
  fi
  mv "$now" "$last"
  ((same >= still)) && exit 0
done
exit 1

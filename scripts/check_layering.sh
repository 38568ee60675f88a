#!/usr/bin/env bash
# Fails when a source file includes a folder that stands above its own in the layering below
# (lowest first). A folder may include itself and any folder listed before it.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(
  shared platform
  user/runtime user/config user/i18n user/settings user/channels user/http
  user/patcher user/servers user/self_update user/control user/feeds user/window user/app
)

rank_of() {  # prints the rank of the folder a path (relative to src/) lies in, or nothing
  local path=$1 best="" i
  for i in "${!layers[@]}"; do
    [[ $path == "${layers[$i]}/"* ]] && best=$i
  done
  printf '%s' "$best"
}

status=0
while IFS= read -r file; do
  own=$(rank_of "${file#src/}")
  if [[ -z $own ]]; then
    echo "layering: $file lies in no known folder" >&2
    status=1
    continue
  fi
  while IFS= read -r inc; do
    target=$(rank_of "$inc")
    [[ -z $target ]] && continue
    if ((target > own)); then
      echo "layering: $file includes \"$inc\" (${layers[$target]} stands above ${layers[$own]})" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'src/*.h' 2>/dev/null || find src -name '*.[ch]pp')

if ((status == 0)); then echo "layering: no back edges"; fi
exit $status

#!/bin/bash
# Holds the sources to their layers: every folder of src/ includes the headers of exactly the
# subsystems its library links in CMakeLists.txt (tabloom_subsystem), those links form no loop,
# and no two files use each other, directly or round a longer way (a header and its .cc count
# as one). Linking catches a call upward, but not an upward include of what a header defines
# itself, nor a loop within one library.
# Usage: check-layers.sh [SOURCE_DIR]; prints each fault, exits 1 when there is one.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

faults=0
fault() {
  echo "check-layers: $*" >&2
  faults=$((faults + 1))
}

# "name dep dep ..." per tabloom_subsystem call, subsystems of src/ only (tabloom_odbc and
# outside libraries are no folder).
declare -A links
while read -r name deps; do
  [ -d "src/$name" ] || continue
  links[$name]=" "
  for dep in $deps; do
    dep=${dep#tabloom_}
    if [ -d "src/$dep" ]; then links[$name]+="$dep "; fi
  done
done < <(tr '\n' ' ' <CMakeLists.txt | grep -o 'tabloom_subsystem([^)]*)' |
         sed 's/^tabloom_subsystem(//; s/)$//')

# The subsystem folders that a file's include lines name ("db" of #include "db/statement.h").
included_folders() {
  sed -n 's/^#include "\([a-z_]*\)\/[^"]*".*/\1/p' "$@" | sort -u
}

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for dir in src/*/; do
  folder=$(basename "$dir")
  if [ -z "${links[$folder]+set}" ]; then
    fault "src/$folder has no tabloom_subsystem($folder ...) in CMakeLists.txt"
    continue
  fi
  shopt -s nullglob
  files=("$dir"*.h "$dir"*.cc)
  shopt -u nullglob
  [ ${#files[@]} -gt 0 ] || continue
  used=" "
  for file in "${files[@]}"; do
    for other in $(included_folders "$file"); do
      [ "$other" = "$folder" ] && continue
      [ -d "src/$other" ] || continue
      [[ "$used" == *" $other "* ]] && continue  # told once per folder
      used+="$other "
      if [[ "${links[$folder]}" != *" $other "* ]]; then
        fault "$file includes $other/: tabloom_$folder does not link tabloom_$other" \
              "(a call upward, or a link missing from CMakeLists.txt)"
      fi
    done
    # What this file's component (its path without the extension) uses, for the loop check.
    component=${file#src/}
    component=${component%.*}
    sed -n 's/^#include "\([a-z_]*\/[a-z_0-9]*\)\.h".*/\1/p' "$file" | while read -r target; do
      if [ "$target" != "$component" ] && [ -e "src/$target.h" ]; then echo "$component $target"; fi
    done >>"$edges"
  done
  for dep in ${links[$folder]}; do
    if [[ "$used" != *" $dep "* ]]; then
      fault "tabloom_$folder links tabloom_$dep but src/$folder includes none of its headers"
    fi
  done
  # The subsystems' own graph, for the loop check.
  for dep in ${links[$folder]}; do echo "lib:$folder lib:$dep" >>"$edges"; done
done

# tsort names a loop's members on standard error.
if ! loop=$(tsort "$edges" 2>&1 >/dev/null); then
  fault "include or link loop:" $(echo "$loop" | sed -n 's/^tsort: //p' | grep -v 'input contains a loop')
fi

[ "$faults" -eq 0 ] || exit 1
echo "check-layers: every folder includes what its library links; no loops"

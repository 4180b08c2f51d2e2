#!/usr/bin/env bash
# Checks that every project include of src/ points down the order of its rooms, and names
# each line that points up or sideways:
#   main -> split, join -> screen -> check -> run -> text, os
# A file may include its own folder's files and those of any room below its own; split and
# join, and text and os, are side by side and include nothing of each other.
#   tests/include_layers.sh [source folder, default the project's src]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/../src" && pwd)}
[ -d "$src" ] || { echo "include_layers: no folder $src" >&2; exit 2; }
shown=$(basename "$src")  # the lines name files as src/room/file

# Each room's height: a file may include a room only of a greater number than its own.
declare -A level=([main]=0 [split]=1 [join]=1 [screen]=2 [check]=3 [run]=4 [text]=5 [os]=5)
order="main -> split, join -> screen -> check -> run -> text, os"

offences=0
offend() {
    echo "$1" >&2
    offences=$((offences + 1))
}

while IFS= read -r -d '' file; do
    relative=${file#"$src"/}
    room=${relative%%/*}
    if [ "$room" = "$relative" ] || [ -z "${level[$room]+set}" ]; then
        offend "$shown/$relative: a file outside the rooms ($order); place its folder in that order"
        continue
    fi
    # "LINE:TEXT" for each quoted include.
    while IFS= read -r hit; do
        line_no=${hit%%:*}
        text=$(sed -E 's/^[[:space:]]+//' <<<"${hit#*:}")
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
        # A name without a folder is one of the file's own folder.
        [[ $target == */* ]] || continue
        target_room=${target%%/*}
        [ "$target_room" = "$room" ] && continue
        if [ -z "${level[$target_room]+set}" ]; then
            offend "$shown/$relative:$line_no: $text: '$target_room' is no room ($order)"
        elif [ "${level[$target_room]}" -le "${level[$room]}" ]; then
            offend "$shown/$relative:$line_no: $text: $room may not include $target_room"
        fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$offences" -ne 0 ]; then
    echo "include_layers: $offences include(s) point up or sideways; includes only point down: $order" >&2
    exit 1
fi
echo "include_layers: every include of $src points down ($order)"

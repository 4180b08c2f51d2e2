#!/usr/bin/env bash
# Runs one real cut and one real join of the release binary under valgrind's memcheck: any
# invalid read or write, use of an uninitialised value or leak fails the script.
#   tests/valgrind.sh [path to zarp, default build-release/zarp]
# Without a terminal the program draws plain screens and never starts curses, so nothing
# of the terminal library's own lifetime allocations is in the way; tests/valgrind.supp
# names the one block of the C++ runtime's that is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
zarp=$(realpath "${1:-$root/build-release/zarp}")
command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# 2.5M of varied bytes: three pieces of 1M, the last one short, so both modes cross piece
# boundaries and fill and drain their stream buffers.
head -c 2621440 /dev/urandom >source.bin

# memcheck's own findings end the run with 100, a status zarp never gives (it gives 0, 1 for a
# package not whole, 2 for trouble with a file, 99 for a wrong command line, 128 + n).
memcheck() {
    local name=$1 status=0
    shift
    valgrind --error-exitcode=100 --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
        --suppressions="$root/tests/valgrind.supp" --track-origins=yes --log-file="$work/$name.valgrind" \
        "$zarp" "$@" </dev/null >"$work/$name.screens" || status=$?
    if [ "$status" -ne 0 ]; then
        if [ "$status" -eq 100 ]; then echo "valgrind: zarp $* FAILED: memcheck found errors" >&2
        else echo "valgrind: zarp $* FAILED: zarp's status $status" >&2; fi
        cat "$work/$name.valgrind" >&2
        exit 1
    fi
    echo "valgrind: zarp $*: $(grep -E 'ERROR SUMMARY' "$work/$name.valgrind" | sed 's/^==[0-9]*== //')"
    grep -E 'in use at exit|definitely lost|All heap blocks were freed' "$work/$name.valgrind" | sed 's/^==[0-9]*== /    /'
}

memcheck cut f source.bin pieces 1024
memcheck join d pieces joined.bin
cmp source.bin joined.bin
echo "valgrind: the join is the source, byte for byte"

#!/usr/bin/env bash
# Runs the benchmark once, small and quick, to show that it still runs to its end on this
# machine: every shape timed against its peers (also those that checksum the pieces with
# sha256sum), fresh and again, every join equal to its source, the threads and the CPU time,
# the peak memory and the pass in a real terminal. The figures themselves are not judged: one
# run on a shared machine says nothing about speed.
#
#   tests/bench_smoke.sh ZARP
set -euo pipefail
zarp=${1:?usage: tests/bench_smoke.sh ZARP}
here=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

status=0
bash "$here/bench/bench.sh" -s 8M -r 1 -z "$zarp" >"$log" 2>&1 || status=$?
failures=0
expect() {  # PATTERN WHAT: the log holds a line matching PATTERN
    if grep -q -E -- "$1" "$log"; then echo "PASS: $2"; else echo "FAIL: $2"; failures=$((failures + 1)); fi
}
[[ $status == 0 ]] && echo "PASS: bench.sh exits 0" || { echo "FAIL: bench.sh exits $status"; failures=$((failures + 1)); }
expect '^   zarp f big\.bin cut 32767 .* zarp/split [0-9.]+ .* zarp/split\+sha256sum [0-9.]+ .* zarp/dd [0-9.]+' \
    "the 8 MiB cut timed against split, split with sha256sum, and dd"
expect '^   split -a 3 -b 32767k && sha256sum +[0-9.]+ s' "split with sha256sum timed"
expect '^   zarp d pkg joined .* zarp/cat [0-9.]+ .* zarp/sha256sum-c\+cat [0-9.]+ .* zarp/dd [0-9.]+' \
    "the joins timed against cat, sha256sum -c with cat, and dd"
expect '^   sha256sum -c && cat +[0-9.]+ s' "sha256sum -c with cat timed"
expect '^   zarp f small\.bin cut 64 .* zarp/split [0-9.]+' "the cut into 999 pieces timed"
expect '^   zarp d pkg joined .* zarp/cat [0-9.]+ \(target <= 1\.50\)' "the join of 999 pieces of 1K timed"
expect '^   processors: [0-9]+ on the machine, [0-9]+ this process may use' "the processors counted"
expect '^   threads zarp ran at most: f [0-9]+, d [0-9]+' "the threads zarp ran"
expect '^ +cut, again +median' "the cut timed with the files of a run before in place"
expect '^ +join, again +median' "the join timed with the files of a run before in place"
expect '^   CPU seconds per GiB .*zarp f [0-9.]+ .*zarp d [0-9.]+|CPU seconds per GiB: skipped' "the CPU time per GiB, or why not"
expect '^   dd bs=128k \(the floor\) +[0-9.]+ s' "the floor timed"
expect '^   dd bs=4M, timed apart' "dd bs=4M timed in rounds of its own"
expect '^   cat \| zarp f - pipe 32767 .* zarp/split [0-9.]+' "the cut of a pipe timed against split of the pipe"
expect '^   zarp f big\.bin one [0-9]+ .* zarp/\(sha256\+copy\) [0-9.]+|One piece: skipped' "the single piece, or why not"
[[ $(grep -c 'the joined file equals the source (cmp)' "$log") == 3 ]] &&
    echo "PASS: the three joins equal their sources" || { echo "FAIL: the three joins equal their sources"; failures=$((failures + 1)); }
expect '^   64 MiB +zarp f +[0-9.]+ MiB +zarp d +[0-9.]+ MiB|skipped: no GNU time' "the peak memory, or why not"
expect '^   zarp -r 2 f big\.bin rrec [0-9]+ .* -r 2/without [0-9.]+' "the cut with recovery pieces timed against the cut without"
expect '^   zarp d, piece 2 rebuilt .* rebuilt/whole [0-9.]+' "the join that rebuilds a piece timed against the whole join"
expect 'the join that rebuilt piece 2 equals the source \(cmp\)' "the rebuilt join equals its source"
expect '^   peak memory: zarp -r 2 f +[0-9.]+ MiB, zarp d rebuilding +[0-9.]+ MiB|skipped: no GNU time' \
    "the recovery runs' peak memory, or why not"
expect 'zarp d, live screen .* live/plain [0-9.]+|skipped: tmux is not installed' "the terminal pass, or why not"
if grep -q -E 'DIFFERS|REFUSES' "$log"; then echo "FAIL: the run reported a fault"; failures=$((failures + 1)); fi
if ((failures > 0)); then
    echo "--- bench.sh said:"
    cat "$log"
    exit 1
fi

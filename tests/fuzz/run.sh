#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while over its corpus.
#   tests/fuzz/run.sh [seconds per target, default 60]
# The build goes to build-fuzz (ZARP_FUZZ_BUILD to change it). Inputs the fuzzer finds go to
# a scratch folder, never into the corpus kept here; an input that breaks a target is kept
# in the build folder and the script fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${ZARP_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-60}
command -v clang++ >/dev/null || { echo "fuzz/run.sh: clang++ is not installed (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/crashes"
status=0
for target in check_record arguments checksum_file recovery_header; do
    mkdir -p "$scratch/$target"
    log="$build/fuzz_$target.log"
    # -timeout: one input may take at most 10 s; -rss_limit_mb: well under CI's memory.
    # TMPDIR: a target's own files go to the scratch folder too, also when it crashes.
    if TMPDIR="$scratch" "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$target-" "$scratch/$target" "$here/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        reached=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
        echo "fuzz_$target: $runs inputs in ${seconds}s, no failure ($reached)"
    else
        echo "fuzz_$target FAILED; the input is in $build/crashes, the log in $log:" >&2
        grep -E 'property failed|ERROR: |SUMMARY|Test unit written' "$log" >&2 || tail -n 30 "$log" >&2
        status=1
    fi
done
exit $status

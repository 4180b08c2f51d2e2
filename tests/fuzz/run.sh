#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the project with ZARP_FUZZ=ON) and runs each for a
# while over its corpus; the targets are those tests/fuzz/CMakeLists.txt names.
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

# The main project with its fuzz option: the program's code instrumented for the fuzzer and
# checked by AddressSanitizer and UBSan; warnings are errors, as in the other builds.
# A folder that an older set-up configured from tests/fuzz alone is configured afresh.
fresh=()
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
    fresh=(--fresh)
fi
cmake "${fresh[@]}" -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARP_FUZZ=ON -DZARP_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$(nproc)" >/dev/null
mapfile -t targets <"$build/tests/fuzz/targets.txt"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/crashes"
status=0
for target in "${targets[@]}"; do
    if [ ! -d "$here/corpus/$target" ]; then
        echo "fuzz_$target FAILED: it has no corpus folder $here/corpus/$target (a few inputs it should take)" >&2
        status=1
        continue
    fi
    mkdir -p "$scratch/$target"
    log="$build/fuzz_$target.log"
    # -timeout: one input may take at most 10 s; -rss_limit_mb: well under CI's memory.
    # TMPDIR: a target's own files go to the scratch folder too, also when it crashes.
    if TMPDIR="$scratch" "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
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

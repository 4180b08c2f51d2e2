#!/usr/bin/env bash
# Times `zarp f` against `split -b` and `zarp d` against `cat` of the same pieces, with
# `dd bs=128k` (one read and one write of every byte) as the floor, and against the same with
# the pieces' checksums done by coreutils (`split -b ... && sha256sum`, `sha256sum -c ... &&
# cat`), on files in the page cache: each shape with the outputs removed before every run
# and again with the files of the run before left in place, as a user runs a command again.
# Checks the joins byte for byte; shows the threads zarp used, the CPU time per GiB, zarp's
# peak memory, and what the live screen costs in a real 80 x 25 terminal.
#
#   bench/bench.sh [-s SIZE] [-r ROUNDS] [-d FOLDER] [-z ZARP] [--big] [--no-terminal]
#
#   -s SIZE        size of the large test file, bytes or with K, M, G (default 1G)
#   -r ROUNDS      timed runs of every command (default 9); the figures are medians
#   -d FOLDER      where the test files go (default $TMPDIR or /tmp): pick the filesystem
#                  you care about; it needs about 3 x SIZE free, and the machine enough
#                  free memory to keep those files in the page cache
#   -z ZARP        the zarp binary to time (default: a Release build made in build-release)
#   --big          also a file of 4 GiB, cut into pieces of 1G, and its peak memory (needs
#                  12 GiB free)
#   --no-terminal  skip the pass in a real terminal
#
# Tools: bash, coreutils (split, cat, dd, cmp, head, sync, sha256sum, nproc), CMake and g++
# for the build. Timing uses hyperfine when it is installed (Debian: apt-get install
# hyperfine), otherwise a plain loop; the CPU time and the peak memory need GNU time as
# /usr/bin/time (apt-get install time); the terminal pass needs tmux. What is missing is
# said, and that part is left out. The run ends with status 1 when a joined file differs
# from its source or sha256sum -c refuses zarp's checksum file, 2 when it cannot go on.
#
# How the figures are taken: every command reads a source that is already in the page cache,
# and before each run (outside the timing) what the runs before wrote is written out to the
# disk, so no run waits for another's writeback; the commands of one comparison take turns,
# in an order that rotates every round, so a machine whose speed drifts slows them alike.
# "fresh": the outputs are removed before each run; "again": they are left from the run
# before, as a user's second run finds them.
set -euo pipefail

size_text=1G
faults=0  # joins that differ from their sources, checksum files sha256sum refuses: status 1
rounds=9
folder=${TMPDIR:-/tmp}
zarp=
big=no
terminal=yes

die() { echo "bench: $*" >&2; exit 2; }

# --- The pass in a real terminal, run by this script inside tmux ---------------------------
# bench.sh --terminal-pass WORK ZARP ROUNDS: times the 1 GiB cut and join with the plain
# display (output to /dev/null) and with the live screen (output the terminal), in turns,
# and leaves the times in WORK/terminal-times.
if [[ ${1-} == --terminal-pass ]]; then
    work=$2 zarp=$3 rounds=$4
    cd "$work"
    out="terminal-times"
    : >"$out"
    one_run() {  # NAME COMMAND: one timed run, outputs removed first
        rm -f t.* joined-t
        local start=$EPOCHREALTIME
        eval "$2"
        local end=$EPOCHREALTIME
        echo "$1 $start $end" >>"$out"
    }
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2 == 0)); then order=(plain live); else order=(live plain); fi
        for kind in "${order[@]}"; do
            if [[ $kind == plain ]]; then
                one_run "f-plain" "\"$zarp\" f big.bin t 32767 </dev/null >/dev/null"
                one_run "d-plain" "\"$zarp\" d big joined-t </dev/null >/dev/null"
            else
                # Keys come from /dev/null: every "press any key" returns at once.
                one_run "f-live" "\"$zarp\" f big.bin t 32767 </dev/null"
                one_run "d-live" "\"$zarp\" d big joined-t </dev/null"
            fi
        done
    done
    rm -f t.* joined-t
    echo "finished" >>"$out"
    exit 0
fi

while (($#)); do
    case $1 in
    -s) size_text=${2:?}; shift 2 ;;
    -r) rounds=${2:?}; shift 2 ;;
    -d) folder=${2:?}; shift 2 ;;
    -z) zarp=${2:?}; shift 2 ;;
    --big) big=yes; shift ;;
    --no-terminal) terminal=no; shift ;;
    -h | --help) sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    *) die "unknown argument '$1' (try --help)" ;;
    esac
done

to_bytes() {
    local t=$1 n=${1%[KkMmGg]}
    [[ $n =~ ^[0-9]+$ ]] || die "not a size: $t"
    case $t in
    *[Kk]) echo $((n << 10)) ;;
    *[Mm]) echo $((n << 20)) ;;
    *[Gg]) echo $((n << 30)) ;;
    *) echo "$n" ;;
    esac
}
size=$(to_bytes "$size_text")
((size > 0)) || die "the size must be positive"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "rounds must be a positive number"

here=$(cd "$(dirname "$0")/.." && pwd)
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
if [[ -z $zarp ]]; then
    echo "== Release build in $here/build-release"
    cmake -S "$here" -B "$here/build-release" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$here/build-release" -j "$(nproc)" --target zarp >/dev/null
    zarp=$here/build-release/zarp
fi
zarp=$(cd "$(dirname "$zarp")" && pwd)/$(basename "$zarp")
[[ -x $zarp ]] || die "no zarp binary at $zarp"

have_hyperfine=no
command -v hyperfine >/dev/null && have_hyperfine=yes
have_openssl=no
command -v openssl >/dev/null && have_openssl=yes
have_time=no
[[ -x /usr/bin/time ]] && /usr/bin/time -v true 2>/dev/null && have_time=yes
have_tmux=no
command -v tmux >/dev/null && have_tmux=yes

# --- Room on the disk and in the page cache ------------------------------------------------
[[ -d $folder && -w $folder ]] || die "cannot write in the folder $folder"
small_size=$((999 * 65536))
tiny_size=$((999 * 1024))
big_size=$((4 << 30))
need_kib=$(((3 * size + 3 * small_size) / 1024 + 65536))
[[ $big == yes ]] && need_kib=$((need_kib + 3 * big_size / 1024))
free_kib=$(df -Pk "$folder" | awk 'NR == 2 { print $4 }')
((free_kib >= need_kib)) ||
    die "$folder has $((free_kib >> 10)) MiB free; this run needs $((need_kib >> 10)) MiB (choose another with -d or a smaller -s)"
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
((avail_kib >= need_kib)) ||
    echo "bench: warning: only $((avail_kib >> 10)) MiB of memory available for $((need_kib >> 10)) MiB of files: some reads may go to the disk" >&2

work=$(mktemp -d "$folder/zarp-bench.XXXXXX")
tmux_socket=zarp-bench-$$
cleanup() {
    if [[ $have_tmux == yes ]]; then
        env -u TMUX tmux -f /dev/null -L "$tmux_socket" kill-server >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
cd "$work"

echo "== Zarp against split, cat and dd: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr)"
echo "   processors: $(nproc --all) on the machine, $(nproc) this process may use" \
    "(zarp starts at most 8 workers beside its main thread)"
echo "   files in $folder ($(df -PT "$folder" | awk 'NR == 2 { print $2 }')); $rounds timed runs of each command;" \
    "timer: $([[ $have_hyperfine == yes ]] && hyperfine --version || echo "plain loop (no hyperfine)")"
echo "   zarp: $zarp"

make_source() {  # NAME BYTES: random bytes, written out to the disk so no writeback is pending
    head -c "$2" /dev/urandom >"$1"
    sync "$1"
}

# --- Timing -------------------------------------------------------------------------------
# Each comparison is a list of NAME and COMMAND pairs, run in turns. Times go to the file
# times.NAME, one line of seconds per run.
declare -a names commands
add() { names+=("$1"); commands+=("$2"); }
clear_commands() { names=(); commands=(); }

run_rounds() {  # PREPARE SUFFIX: runs every command `rounds` times, PREPARE and a sync before
    # each run; the times go to times.NAME-SUFFIX
    local prepare="$1; sync" suffix=$2 r i k n=${#names[@]}
    for i in "${!names[@]}"; do : >"times.${names[$i]}-$suffix"; done
    for ((r = 0; r < rounds; r++)); do
        local order=()
        for ((k = 0; k < n; k++)); do order+=($(((r + k) % n))); done
        if [[ $have_hyperfine == yes ]]; then
            local args=()
            for i in "${order[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
            hyperfine --runs 1 --style none --prepare "$prepare" --export-csv round.csv "${args[@]}" >/dev/null
            # command,mean,stddev,median,user,system,min,max: one run, so the mean is its time.
            tail -n +2 round.csv | while IFS=, read -r name mean _; do echo "$mean" >>"times.$name-$suffix"; done
        else
            # bash's clock to the microsecond: /usr/bin/time reports hundredths of a second,
            # too coarse for the runs of a few milliseconds of the small shapes.
            for i in "${order[@]}"; do
                eval "$prepare"
                local start=$EPOCHREALTIME
                eval "${commands[$i]}"
                local end=$EPOCHREALTIME
                awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }' >>"times.${names[$i]}-$suffix"
            done
        fi
    done
}

median() { sort -g "times.$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -g "times.$1" | head -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# NAME LABEL [PEER RATIO_NAME TARGET]...: a row of the table, with the ratio of the medians
# NAME / PEER for each peer.
row() {
    local name=$1 label=$2 line
    shift 2
    line=$(printf "   %-34s %8.3f s %8.3f s" "$label" "$(median "$name")" "$(minimum "$name")")
    while (($#)); do
        if [[ $3 == - ]]; then
            line+=$(printf "   %s %s" "$2" "$(ratio "$(median "$name")" "$(median "$1")")")
        else
            line+=$(printf "   %s %s (target <= %s)" "$2" "$(ratio "$(median "$name")" "$(median "$1")")" "$3")
        fi
        shift 3
    done
    echo "$line"
}
header() { printf "   %-34s %10s %10s\n" "${1-}" "median" "fastest"; }

piece_list() {  # BASE COUNT
    local i list=""
    for ((i = 1; i <= $2; i++)); do list+=" $1.$i"; done
    echo "$list"
}

# The most threads a run of COMMAND... had at once, sampled from /proc while it runs.
peak_threads() {
    "$@" </dev/null >/dev/null 2>&1 &
    local pid=$! most=1 key value rest
    while kill -0 "$pid" 2>/dev/null; do
        # The process may end between the test and the read: no complaint then.
        while read -r key value rest; do
            if [[ $key == Threads: ]] && ((value > most)); then most=$value; fi
        done 2>/dev/null <"/proc/$pid/status" || true
    done
    wait "$pid" || true
    echo "$most"
}

# CPU seconds (user + system, /usr/bin/time) of COMMAND per GiB of BYTES: the median of
# `rounds` runs, PREPARE before each.
target_text() {  # TARGET: "(target <= TARGET), ", nothing for "-"
    [[ $1 == - ]] || printf '(target <= %s), ' "$1"
}

cpu_per_gib() {  # BYTES PREPARE COMMAND
    local bytes=$1 prepare=$2 r
    : >cpu.times
    for ((r = 0; r < rounds; r++)); do
        eval "$prepare"
        sync
        eval "/usr/bin/time -f '%U %S' -o cpu.one $3"
        awk '{ print $1 + $2 }' cpu.one >>cpu.times
    done
    sort -g cpu.times | awk -v b="$bytes" '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m * 1073741824 / b }'
}

# dd bs=4M, timed in rounds of its own after the shape's: its 4 MiB writes make the kernel
# take 2 MiB page-cache blocks, which this kind of virtual machine hands back to its host
# when they are free; its time for the same 1 GiB copy ranged from 0.46 s to 3.68 s here,
# and it is kept out of the rounds that compare zarp with its peers.
dd_4m_apart() {  # SOURCE
    clear_commands
    add dd4m "dd if=$1 of=dd4m.out bs=4M status=none"
    run_rounds "rm -f dd4m.out" fresh
    run_rounds ":" again
    header "dd bs=4M, timed apart"
    row dd4m-fresh "fresh"
    row dd4m-again "again"
    rm -f dd4m.out
}

# One shape: SOURCE BYTES SIZE_K F_SPLIT F_DD D_CAT SUMS CPU_F CPU_D (the targets of zarp's
# ratios to split -b, to dd bs=128k, to cat and to the peers that also do the checksums with
# sha256sum, and of its CPU seconds a GiB to cut and to join; "-" for none). Cuts with zarp f, split -b and dd, then joins the zarp package
# with zarp d, cat and dd, fresh and again, and checks the join.
# dd bs=128k is the floor, one read and one write of every byte; dd bs=4M is timed apart,
# after the shape (dd_4m_apart).
shape() {
    local src=$1 bytes=$2 size_k=$3 f_split=$4 f_dd=$5 d_cat=$6 sums=$7 cpu_f=$8 cpu_d=$9
    local pieces=$(((bytes + size_k * 1024 - 1) / (size_k * 1024)))
    ((pieces > 0)) || pieces=1
    echo
    echo "== $bytes bytes ($((bytes >> 20)) MiB) into $pieces pieces of ${size_k}K"

    "$zarp" f "$src" pkg "$size_k" </dev/null >/dev/null 2>&1 || die "zarp f failed on $src"
    [[ -e pkg.$pieces && ! -e pkg.$((pieces + 1)) ]] || die "zarp f made other than $pieces pieces"
    sync pkg.*
    echo "   threads zarp ran at most: f $(peak_threads "$zarp" f "$src" threads "$size_k")," \
        "d $(peak_threads "$zarp" d pkg threads.joined)"
    rm -f threads.*

    clear_commands
    add f-zarp "\"$zarp\" f $src cut $size_k </dev/null >/dev/null 2>&1"
    add split "split -a 3 -b ${size_k}k $src split."
    # The pieces only (split.aaa, ...), not the checksum file a run before left.
    add split-sum "split -a 3 -b ${size_k}k $src split. && sha256sum split.??? >split.sha256"
    add dd "dd if=$src of=dd.out bs=128k status=none"
    for pass in fresh again; do
        # Again: the files of a run before are there, the first run included.
        if [[ $pass == fresh ]]; then run_rounds "rm -f cut.* split.* dd.out" "$pass"
        else eval "${commands[*]/%/;}" >/dev/null 2>&1; run_rounds ":" "$pass"; fi
        header "cut, $pass"
        row f-zarp-$pass "zarp f $src cut $size_k" split-$pass zarp/split "$f_split" split-sum-$pass \
            zarp/split+sha256sum "$sums" dd-$pass zarp/dd "$f_dd"
        row split-$pass "split -a 3 -b ${size_k}k"
        row split-sum-$pass "split -a 3 -b ${size_k}k && sha256sum"
        row dd-$pass "dd bs=128k (the floor)"
    done
    rm -f cut.* split.* dd.out

    # The peer checks the pieces against zarp's checksum file; a zarp that writes none
    # gets one from sha256sum, so that the peer still has its work to do.
    if [[ -e pkg.sha256 ]]; then
        sha256sum -c --quiet --strict pkg.sha256 >/dev/null ||
            { echo "   SHA256SUM -C REFUSES ZARP'S pkg.sha256"; faults=$((faults + 1)); }
    else
        echo "   (zarp wrote no pkg.sha256: sha256sum writes it for the peer)"
        sha256sum$(piece_list pkg "$pieces") >pkg.sha256
    fi

    clear_commands
    add d-zarp "\"$zarp\" d pkg joined </dev/null >/dev/null 2>&1"
    add cat "cat$(piece_list pkg "$pieces") >cat.out"
    add check-cat "sha256sum -c --quiet pkg.sha256 >/dev/null && cat$(piece_list pkg "$pieces") >cat.out"
    add dd "dd if=$src of=dd.out bs=128k status=none"
    for pass in fresh again; do
        if [[ $pass == fresh ]]; then run_rounds "rm -f joined cat.out dd.out" "$pass"
        else eval "${commands[*]/%/;}" >/dev/null 2>&1; run_rounds ":" "$pass"; fi
        header "join, $pass"
        row d-zarp-$pass "zarp d pkg joined" cat-$pass zarp/cat "$d_cat" check-cat-$pass zarp/sha256sum-c+cat "$sums" \
            dd-$pass zarp/dd -
        row cat-$pass "cat of the $pieces pieces in order"
        row check-cat-$pass "sha256sum -c && cat"
        row dd-$pass "dd bs=128k (the floor)"
    done
    rm -f joined cat.out dd.out
    dd_4m_apart "$src"
    "$zarp" d pkg joined </dev/null >/dev/null 2>&1 || true
    if cmp -s "$src" joined; then
        echo "   the joined file equals the source (cmp)"
    else
        echo "   THE JOINED FILE DIFFERS FROM THE SOURCE"
        faults=$((faults + 1))
    fi
    rm -f joined

    if ((bytes < 16 << 20)); then
        # Each command's CPU time is a few ms, under the 10 ms steps of GNU time.
        echo "   CPU seconds per GiB: not measured, each run takes less CPU time than /usr/bin/time can tell"
    elif [[ $have_time == yes ]]; then
        echo "   CPU seconds per GiB (user + system, median of $rounds):" \
            "zarp f $(cpu_per_gib "$bytes" "rm -f cut.*" "\"$zarp\" f $src cut $size_k </dev/null >/dev/null 2>&1")" \
            "$(target_text "$cpu_f")split -b $(cpu_per_gib "$bytes" "rm -f split.*" "split -a 3 -b ${size_k}k $src split.")," \
            "zarp d $(cpu_per_gib "$bytes" "rm -f joined" "\"$zarp\" d pkg joined </dev/null >/dev/null 2>&1")" \
            "$(target_text "$cpu_d")cat $(cpu_per_gib "$bytes" "rm -f cat.out" "cat$(piece_list pkg "$pieces") >cat.out")," \
            "dd $(cpu_per_gib "$bytes" "rm -f dd.out" "dd if=$src of=dd.out bs=128k status=none")"
        rm -f cut.* split.* joined cat.out dd.out
    else
        echo "   CPU seconds per GiB: skipped, no GNU time at /usr/bin/time (apt-get install time)"
    fi
    rm -f pkg.*
}

# The cut of a stream: SOURCE BYTES SIZE_K, the source read through a pipe by both.
pipe_shape() {
    local src=$1 bytes=$2 size_k=$3
    echo
    echo "== $bytes bytes ($((bytes >> 20)) MiB) through a pipe into pieces of ${size_k}K"
    clear_commands
    add f-pipe "cat $src | \"$zarp\" f - pipe $size_k >/dev/null 2>&1"
    add split-pipe "cat $src | split -a 3 -b ${size_k}k - spipe."
    run_rounds "rm -f pipe.* spipe.*" fresh
    rm -f pipe.* spipe.*
    header
    row f-pipe-fresh "cat | zarp f - pipe $size_k" split-pipe-fresh zarp/split 0.80
    row split-pipe-fresh "cat | split -a 3 -b ${size_k}k -"
}

# One piece of the whole file: nothing to hash beside the copy but the piece itself, so
# the cut takes about as long as one core's SHA-256 of the file; the target is 1.2 x that
# (OpenSSL, as zarp uses it) plus a copy at the floor.
single_piece() {
    local src=$1 bytes=$2
    local size_k=$(((bytes + 1023) / 1024))
    echo
    echo "== $bytes bytes ($((bytes >> 20)) MiB) into 1 piece"
    clear_commands
    add f-one "\"$zarp\" f $src one $size_k </dev/null >/dev/null"
    add sha-copy "openssl dgst -sha256 $src >/dev/null && dd if=$src of=dd.out bs=128k status=none"
    run_rounds "rm -f one.* dd.out" fresh
    rm -f one.* dd.out
    header
    row f-one-fresh "zarp f $src one $size_k" sha-copy-fresh "zarp/(sha256+copy)" 1.20
    row sha-copy-fresh "openssl dgst -sha256, then dd bs=128k"
}

if [[ $have_hyperfine == no ]]; then
    echo "   (hyperfine is not installed: timing with a plain loop; apt-get install hyperfine)"
fi

make_source big.bin "$size"
shape big.bin "$size" 32767 - 0.50 0.65 0.20 1.5 1.2
pipe_shape big.bin "$size" 32767
if [[ $have_openssl == yes ]]; then
    single_piece big.bin "$size"
else
    echo
    echo "== One piece: skipped, no openssl command to time the peer (apt-get install openssl)"
fi
make_source small.bin "$small_size"
shape small.bin "$small_size" 64 0.45 - 1.00 - - -
make_source tiny.bin "$tiny_size"
shape tiny.bin "$tiny_size" 1 - - 1.50 - - -
rm -f small.bin tiny.bin
if [[ $big == yes ]]; then
    free_kib=$(df -Pk "$folder" | awk 'NR == 2 { print $4 }')
    if ((free_kib >= 3 * (big_size >> 10) + 65536)); then
        make_source huge.bin "$big_size"
        shape huge.bin "$big_size" $((1 << 20)) - 0.60 - - 1.5 1.2
    else
        echo
        echo "== 4 GiB into pieces of 1G: skipped, $folder has only $((free_kib >> 10)) MiB free"
    fi
fi

# --- Recovery pieces ------------------------------------------------------------------------
# SOURCE BYTES SIZE_K N: the cut with -r N against the same cut without, the join that
# rebuilds piece 2 (removed from a copy of the package made of hard links) against the join
# of the whole package, the rebuilt join checked with cmp, and the peak memory of both.
recovery_rows() {
    local src=$1 bytes=$2 size_k=$3 n=$4
    echo
    echo "== $bytes bytes ($((bytes >> 20)) MiB) into pieces of ${size_k}K with $n recovery pieces (-r $n)"
    clear_commands
    add f-plain "\"$zarp\" f $src rplain $size_k </dev/null >/dev/null 2>&1"
    add f-recovery "\"$zarp\" -r $n f $src rrec $size_k </dev/null >/dev/null 2>&1"
    run_rounds "rm -f rplain.* rrec.*" fresh
    header "cut"
    row f-recovery-fresh "zarp -r $n f $src rrec $size_k" f-plain-fresh "-r $n/without" 1.30
    row f-plain-fresh "zarp f $src rplain $size_k"
    rm -f rplain.*

    "$zarp" -r "$n" f "$src" rrec "$size_k" </dev/null >/dev/null 2>&1 || die "zarp -r $n f failed on $src"
    sync rrec.*
    rm -rf lost && mkdir lost && ln rrec.* lost/ && rm lost/rrec.2
    clear_commands
    add d-whole "\"$zarp\" d rrec rjoined </dev/null >/dev/null 2>&1"
    add d-rebuild "\"$zarp\" d lost/rrec rrebuilt </dev/null >/dev/null 2>&1"
    run_rounds "rm -f rjoined rrebuilt" fresh
    header "join"
    row d-rebuild-fresh "zarp d, piece 2 rebuilt" d-whole-fresh rebuilt/whole 1.50
    row d-whole-fresh "zarp d, nothing lost"
    rm -f rrebuilt
    "$zarp" d lost/rrec rrebuilt </dev/null >/dev/null 2>&1 || true
    if cmp -s "$src" rrebuilt; then
        echo "   the join that rebuilt piece 2 equals the source (cmp)"
    else
        echo "   THE JOIN THAT REBUILT PIECE 2 DIFFERS FROM THE SOURCE"
        faults=$((faults + 1))
    fi
    rm -f rjoined rrebuilt
    if [[ $have_time == yes ]]; then
        local f d
        f=$(peak_kib "$zarp" -r "$n" f "$src" rmem "$size_k")
        d=$(peak_kib "$zarp" d lost/rrec rrebuilt)
        printf "   peak memory: zarp -r %d f %6.1f MiB, zarp d rebuilding %6.1f MiB (allowed 32 MiB + %d x %dK)\n" \
            "$n" "$(awk -v k="$f" 'BEGIN { print k / 1024 }')" "$(awk -v k="$d" 'BEGIN { print k / 1024 }')" "$n" "$size_k"
        rm -f rmem.* rrebuilt
    fi
    rm -rf lost rrec.*
}

# --- Peak memory --------------------------------------------------------------------------
peak_kib() {  # COMMAND...: the largest resident set, in KiB
    /usr/bin/time -v "$@" </dev/null 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }'
}
memory_row() {  # SOURCE
    local f d
    f=$(peak_kib "$zarp" f "$1" mem 32767)
    d=$(peak_kib "$zarp" d mem mem.joined)
    if ! cmp -s "$1" mem.joined; then
        echo "   THE JOINED FILE DIFFERS FROM $1"
        faults=$((faults + 1))
    fi
    printf "   %-12s zarp f %6.1f MiB   zarp d %6.1f MiB   (target < 32 MiB)\n" "$(($(stat -c %s "$1") >> 20)) MiB" \
        "$(awk -v k="$f" 'BEGIN { print k / 1024 }')" "$(awk -v k="$d" 'BEGIN { print k / 1024 }')"
    rm -f mem.* mem.joined
}
echo
echo "== Peak memory (resident set, /usr/bin/time -v), pieces of 32767K"
if [[ $have_time == yes ]]; then
    make_source mem64.bin $((64 << 20))
    memory_row mem64.bin
    rm -f mem64.bin
    memory_row big.bin
    if [[ $big == yes && -e huge.bin ]]; then
        memory_row huge.bin
    elif [[ $big == no ]]; then
        echo "   (a 4 GiB file too: --big)"
    fi
else
    echo "   skipped: no GNU time at /usr/bin/time (apt-get install time)"
fi
rm -f huge.bin

# Pieces of 32767K, or a quarter of a smaller file, so that there is a piece 2 to lose.
recovery_size_k=32767
((size >= 4 * recovery_size_k * 1024)) || recovery_size_k=$((size / 4096 > 0 ? size / 4096 : 1))
recovery_rows big.bin "$size" "$recovery_size_k" 2

# --- The live screen ------------------------------------------------------------------------
echo
echo "== The live screen in tmux (80 x 25) against the plain display, $((size >> 20)) MiB"
if [[ $terminal == no ]]; then
    echo "   skipped (--no-terminal)"
elif [[ $have_tmux == no ]]; then
    echo "   skipped: tmux is not installed (apt-get install tmux)"
else
    "$zarp" f big.bin big 32767 </dev/null >/dev/null
    sync big.*
    tmux_cmd() { env -u TMUX LC_ALL=C.UTF-8 tmux -u -f /dev/null -L "$tmux_socket" "$@"; }
    tmux_cmd new-session -d -x 80 -y 25 -s bench \
        "bash '$self' --terminal-pass '$work' '$zarp' $rounds; tmux -L '$tmux_socket' wait-for -S bench-done"
    # The pass takes about 4 x rounds runs of a cut or a join; allow it ten times that.
    timeout $((rounds * 4 * (size / (20 << 20) + 2) + 60)) \
        env -u TMUX tmux -f /dev/null -L "$tmux_socket" wait-for bench-done ||
        die "the terminal pass did not finish"
    [[ $(tail -n 1 terminal-times) == "finished" ]] || die "the terminal pass stopped early"
    for kind in f-plain f-live d-plain d-live; do
        awk -v k="$kind" '$1 == k { printf "%.6f\n", $3 - $2 }' terminal-times >"times.$kind"
    done
    header
    row f-plain "zarp f, plain display"
    row f-live "zarp f, live screen" f-plain live/plain 1.05
    row d-plain "zarp d, plain display"
    row d-live "zarp d, live screen" d-plain live/plain 1.05
fi

if ((faults > 0)); then
    echo "bench: $faults fault(s): joined files that differ from their sources, or checksum files sha256sum -c refuses" >&2
    exit 1
fi

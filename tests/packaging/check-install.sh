#!/usr/bin/env bash
# Installs Zarp into a temporary DESTDIR and builds its Debian package, then checks what each
# holds: the program runs from where it was installed, the manual page formats without a
# warning, and the .deb carries exactly the program and the page with Depends on ncurses.
# Leaves nothing behind. Needs groff, man-db and dpkg-dev (listed in .ci/packages).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for tool in groff man dpkg-deb dpkg-shlibdeps cpack; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (see .ci/packages)" >&2; exit 1; }
done

# Tests are not built: this checks the install rules and the package, not the program again.
cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null

destdir="$work/root"
DESTDIR="$destdir" cmake --install "$work/build" --prefix /usr >/dev/null
installed_zarp="$destdir/usr/bin/zarp"
installed_page="$destdir/usr/share/man/man1/zarp.1"
[ -x "$installed_zarp" ] && pass "bin/zarp installed" || fail "no executable $installed_zarp"
[ -f "$installed_page" ] && pass "share/man/man1/zarp.1 installed" || fail "no $installed_page"

# Plain mode, no keys: the usage screen must come out at once with status 99.
status=0
"$installed_zarp" </dev/null >"$work/usage.out" 2>&1 || status=$?
if [ "$status" -eq 99 ] && grep -q 'The correct syntax is: zarp' "$work/usage.out"; then
    pass "installed zarp shows its usage screen, status 99"
else
    fail "installed zarp without arguments: status $status, output:"; cat "$work/usage.out" >&2
fi

# The page must format without a single warning, with every warning turned on.
groff_messages=$(groff -ww -z -man "$installed_page" 2>&1) || fail "groff failed on the page"
if [ -z "$groff_messages" ]; then pass "groff -ww -z -man: no warnings"; else fail "groff: $groff_messages"; fi

# man renders it: the sections a reader looks for are there, and man itself says nothing.
MANWIDTH=80 man -l "$installed_page" 2>"$work/man.err" | sed 's/.\x08//g' >"$work/man.txt" || true
for heading in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' FILES SAFETY EXAMPLES; do
    grep -q "^$heading\$" "$work/man.txt" || fail "man -l: no section $heading"
done
grep -q 'zarp f source base size' "$work/man.txt" || fail "man -l: synopsis line missing"
if [ -s "$work/man.err" ]; then fail "man -l wrote: $(cat "$work/man.err")"; else pass "man -l renders the page"; fi

(cd "$work/build" && cpack -G DEB >/dev/null)
deb="$work/build/zarp_1.1_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
    fail "cpack made no $(basename "$deb"); it made: $(ls "$work/build"/*.deb 2>/dev/null || echo nothing)"
else
    pass "cpack -G DEB made $(basename "$deb")"
    dpkg-deb -c "$deb" >"$work/contents.txt"
    # Only the program and its page, nothing of the build (no library, no tests).
    files=$(awk '$1 !~ /^d/ {print $NF}' "$work/contents.txt" | sort | tr '\n' ' ')
    if [ "$files" = "./usr/bin/zarp ./usr/share/man/man1/zarp.1 " ]; then
        pass "package holds exactly usr/bin/zarp and usr/share/man/man1/zarp.1"
    else
        fail "package files are: $files"
    fi
    grep -q '^-rwxr-xr-x root/root .* \./usr/bin/zarp$' "$work/contents.txt" \
        || fail "usr/bin/zarp is not an executable owned by root: $(grep 'bin/zarp' "$work/contents.txt")"

    depends=$(dpkg-deb -f "$deb" Depends)
    case "$depends" in
        *libncursesw6*libtinfo6* | *libtinfo6*libncursesw6*) pass "Depends: $depends" ;;
        *) fail "Depends does not name the ncurses runtime: '$depends'" ;;
    esac
    for field in Package:zarp Version:1.1; do
        value=$(dpkg-deb -f "$deb" "${field%%:*}")
        [ "$value" = "${field#*:}" ] || fail "${field%%:*} is '$value', not '${field#*:}'"
    done
    for field in Maintainer Description; do
        [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the package has no $field"
    done

    # The packaged (stripped) program itself, unpacked: a real cut and join round trip.
    dpkg-deb -x "$deb" "$work/unpacked"
    packaged_zarp="$work/unpacked/usr/bin/zarp"
    mkdir "$work/run"
    head -c 3000 /dev/urandom >"$work/run/sample"
    status_f=0; status_d=0
    (cd "$work/run" && "$packaged_zarp" f sample pkg 1 </dev/null >/dev/null 2>&1) || status_f=$?
    (cd "$work/run" && "$packaged_zarp" d pkg sample.joined </dev/null >/dev/null 2>&1) || status_d=$?
    if [ "$status_f" -eq 0 ] && [ "$status_d" -eq 0 ] && [ -f "$work/run/pkg.3" ] && [ ! -e "$work/run/pkg.4" ] \
        && cmp -s "$work/run/sample" "$work/run/sample.joined"; then
        pass "packaged zarp cuts 3000 bytes into 3 pieces and joins them back byte for byte"
    else
        fail "packaged zarp round trip: F status $status_f, D status $status_d, files: $(ls "$work/run" | tr '\n' ' ')"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "check-install: $failures check(s) failed" >&2
    exit 1
fi
echo "check-install: all checks passed"

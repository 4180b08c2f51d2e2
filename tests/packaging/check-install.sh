#!/usr/bin/env bash
# Installs Zarp into a temporary DESTDIR and builds its Debian package, then checks what each
# holds: the program runs from where it was installed, the manual page (compressed as Debian
# asks) formats without a warning, the copyright file carries LICENSE, and the .deb holds
# exactly the program, the page, the copyright file and the changelog, with Depends on ncurses;
# lintian finds no error in it. Leaves nothing behind. Needs groff, man-db and dpkg-dev, and
# lintian for its part (all in .ci/packages): without lintian that part is skipped and said,
# and with CI=true it is an error.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for tool in groff man dpkg-deb dpkg-shlibdeps cpack readelf; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (see .ci/packages)" >&2; exit 1; }
done

# Tests are not built: this checks the install rules and the package, not the program again.
cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null

destdir="$work/root"
DESTDIR="$destdir" cmake --install "$work/build" --prefix /usr >/dev/null
installed_zarp="$destdir/usr/bin/zarp"
installed_page="$destdir/usr/share/man/man1/zarp.1.gz"
installed_doc="$destdir/usr/share/doc/zarp"
[ -x "$installed_zarp" ] && pass "bin/zarp installed" || fail "no executable $installed_zarp"
for file in "$installed_page" "$installed_doc/copyright" "$installed_doc/changelog.gz"; do
    [ -f "$file" ] && pass "${file#"$destdir"/usr/} installed" || fail "no $file"
done

# gzip -9n, as Debian asks of pages and changelogs: the header's flags byte (3) without a
# name, no time stamp (bytes 4 to 7 zero), the extra flags byte (8) saying most compression.
for file in "$installed_page" "$installed_doc/changelog.gz"; do
    [ -f "$file" ] || continue
    header=$(od -An -tu1 -N9 "$file" | tr -s ' ' | sed 's/^ //')
    if gzip -t "$file" && [[ $header =~ ^31\ 139\ 8\ 0\ 0\ 0\ 0\ 0\ 2$ ]]; then
        pass "$(basename "$file"): gzip -9n (no name, no time stamp)"
    else
        fail "$(basename "$file") is not gzip -9n: header bytes $header"
    fi
done
zcat "$installed_page" | cmp -s - "$source_dir/man/zarp.1" && pass "the installed page is man/zarp.1" \
    || fail "the installed page differs from man/zarp.1"
zcat "$installed_doc/changelog.gz" | cmp -s - "$source_dir/packaging/changelog" \
    && pass "the installed changelog is packaging/changelog" || fail "the installed changelog differs from packaging/changelog"

# The copyright file in Debian's machine-readable format, with LICENSE's holders and its
# permission text word for word (one space in front of each line, " ." for a blank line).
copyright="$installed_doc/copyright"
if [ -f "$copyright" ]; then
    head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
        || fail "copyright: the first line is not the machine-readable Format line"
    holders=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
    grep -qx "Copyright: $holders" "$copyright" || fail "copyright: no 'Copyright: $holders'"
    grep -qx 'License: Expat' "$copyright" || fail "copyright: no 'License: Expat' (the MIT licence)"
    sed -n '/^License: Expat$/,/^$/p' "$copyright" | sed '1d; /^$/d; s/^ //; s/^\.$//' >"$work/licence.txt"
    if sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | cmp -s - "$work/licence.txt"; then
        pass "copyright: machine-readable, Expat, LICENSE's text word for word"
    else
        fail "copyright: the licence text differs from LICENSE's: $(sed -n '/^Permission/,$p' "$source_dir/LICENSE" | diff - "$work/licence.txt" | head -n 5)"
    fi
    # The program holds libcrypto's SHA-256 code, linked in statically: its licence goes with it.
    if readelf -d "$installed_zarp" | grep -q 'NEEDED.*libcrypto'; then
        fail "zarp loads libcrypto as a shared library, which costs every run 2 ms (CMakeLists.txt)"
    elif grep -qx 'License: Apache-2.0' "$copyright" && grep -q 'OpenSSL' "$copyright"; then
        pass "copyright: names OpenSSL's Apache-2.0 code, which zarp holds (no libcrypto.so loaded)"
    else
        fail "copyright: zarp holds OpenSSL's SHA-256 code, and the file does not name its Apache-2.0 licence"
    fi
fi

# Plain mode, no keys: the usage screen must come out at once with status 99.
status=0
"$installed_zarp" </dev/null >"$work/usage.out" 2>&1 || status=$?
if [ "$status" -eq 99 ] && grep -q 'The correct syntax is: zarp' "$work/usage.out"; then
    pass "installed zarp shows its usage screen, status 99"
else
    fail "installed zarp without arguments: status $status, output:"; cat "$work/usage.out" >&2
fi

# The page must format without a single warning, with every warning turned on.
groff_messages=$(zcat "$installed_page" | groff -ww -z -man 2>&1) || fail "groff failed on the page"
if [ -z "$groff_messages" ]; then pass "groff -ww -z -man: no warnings"; else fail "groff: $groff_messages"; fi

# man renders it: the sections a reader looks for are there, and man itself says nothing.
MANWIDTH=80 man -l "$installed_page" 2>"$work/man.err" | sed 's/.\x08//g' >"$work/man.txt" || true
for heading in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' FILES SAFETY EXAMPLES; do
    grep -q "^$heading\$" "$work/man.txt" || fail "man -l: no section $heading"
done
grep -q 'zarp \[option\]\.\.\. f source base size' "$work/man.txt" || fail "man -l: synopsis line missing"
if [ -s "$work/man.err" ]; then fail "man -l wrote: $(cat "$work/man.err")"; else pass "man -l renders the page"; fi

(cd "$work/build" && cpack -G DEB >/dev/null)
deb="$work/build/zarp_1.1_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
    fail "cpack made no $(basename "$deb"); it made: $(ls "$work/build"/*.deb 2>/dev/null || echo nothing)"
else
    pass "cpack -G DEB made $(basename "$deb")"
    dpkg-deb -c "$deb" >"$work/contents.txt"
    # Only the program, its page and its two documents, nothing of the build (no library, no tests).
    files=$(awk '$1 !~ /^d/ {print $NF}' "$work/contents.txt" | sort | tr '\n' ' ')
    wanted="./usr/bin/zarp ./usr/share/doc/zarp/changelog.gz ./usr/share/doc/zarp/copyright ./usr/share/man/man1/zarp.1.gz "
    if [ "$files" = "$wanted" ]; then
        pass "package holds exactly usr/bin/zarp, the page, copyright and changelog.gz"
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
    [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "the package has no Description"
    # A name and an address, and not one under a domain reserved for examples or placeholders.
    maintainer=$(dpkg-deb -f "$deb" Maintainer)
    if [[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\.[a-z]+\>$ ]] &&
        ! [[ $maintainer =~ (\.invalid|\.example|\.test|\.localhost|example\.(com|org|net))\>$ ]]; then
        pass "Maintainer: $maintainer"
    else
        fail "the Maintainer field is no real name and address: '$maintainer'"
    fi

    # lintian, Debian's own check of a package: no error; its warnings and notes are shown
    # (the README says why each that stays is there).
    if command -v lintian >/dev/null; then
        lintian_status=0
        lintian --display-info --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
        # As root it says so on every run; that says nothing of the package.
        grep -v '^running with root privileges is not recommended!$' "$work/lintian.txt" | sed 's/^/    /' || true
        errors=$(grep -c '^E: ' "$work/lintian.txt" || true)
        if [ "$lintian_status" -eq 0 ] && [ "$errors" -eq 0 ]; then
            pass "lintian: no error ($(grep -c '^W: ' "$work/lintian.txt" || true) warnings, $(grep -c '^I: ' "$work/lintian.txt" || true) notes)"
        else
            fail "lintian: $errors error(s), status $lintian_status"
        fi
    elif [ "${CI:-}" = true ]; then
        fail "lintian is not installed, and CI=true runs every check (apt-get install lintian)"
    else
        echo "skipped: lintian on the package: lintian is not installed (apt-get install lintian)"
    fi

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

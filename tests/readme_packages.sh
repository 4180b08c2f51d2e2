#!/usr/bin/env bash
# The README's install line and .ci/packages name the same Debian packages, so a newcomer who
# copies that line has everything the build and scripts/test-all use, and CI installs the
# same. .ci/packages is the list; this fails, saying what to add or remove, when they part.
#   tests/readme_packages.sh [README [PACKAGES]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
readme=${1:-$root/README.md}
packages=${2:-$root/.ci/packages}

# The install line is the one `apt-get install` whose words are all package names; the
# README's other installs name a .deb file by its path.
mapfile -t lines < <(grep -E '^\s*(sudo )?apt-get install( [a-z0-9][a-z0-9+.-]+)+\s*$' "$readme" || true)
if [ "${#lines[@]}" -ne 1 ]; then
    echo "FAIL: $readme should hold exactly one 'apt-get install' line of package names; it holds ${#lines[@]}" >&2
    exit 1
fi
readme_names=$(echo "${lines[0]}" | sed -E 's/^\s*(sudo )?apt-get install//' | tr -s ' ' '\n' | sed '/^$/d' | sort)
list_names=$(grep -v -E '^\s*(#|$)' "$packages" | sed 's/\s//g' | sort)

status=0
fail() { echo "FAIL: $*" >&2; status=1; }
only_list=$(comm -13 <(echo "$readme_names" | uniq) <(echo "$list_names" | uniq) | tr '\n' ' ')
only_readme=$(comm -23 <(echo "$readme_names" | uniq) <(echo "$list_names" | uniq) | tr '\n' ' ')
[ -z "$only_list" ] || fail "add to the README's apt-get line: $only_list(listed in $packages)"
[ -z "$only_readme" ] || fail "the README's apt-get line names ${only_readme}which $packages does not list"
[ -z "$(echo "$readme_names" | uniq -d)" ] || fail "the README's apt-get line names twice: $(echo "$readme_names" | uniq -d | tr '\n' ' ')"
[ -z "$(echo "$list_names" | uniq -d)" ] || fail "$packages lists twice: $(echo "$list_names" | uniq -d | tr '\n' ' ')"
[ "$status" -ne 0 ] || echo "ok: the README's apt-get line names the $(echo "$list_names" | wc -l) packages of $packages"
exit "$status"

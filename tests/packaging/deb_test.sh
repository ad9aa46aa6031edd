#!/usr/bin/env bash
# The Debian package: make deb builds only what it holds, lintian finds no
# error in it, it unpacks into a scratch root where its executable runs, its
# unit passes systemd-analyze verify and keeps its hardening, its man page
# renders without warnings, its completion completes and it holds the API's
# OpenAPI description as the server serves it; and the README's
# list of Debian packages is the one scripts/install-deps installs.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0 failures=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}

deb=$(bash "$here/scripts/make-deb" "$build" "$work")
[[ -f $deb ]] || { echo "FAILED: no package built"; exit 1; }
[[ $(basename "$deb") =~ ^cindervale_[0-9][^_]*_[a-z0-9]+\.deb$ ]] || { echo "FAILED: package name $(basename "$deb")"; exit 1; }

lintian --allow-root --tag-display-limit 0 "$deb" > "$work/lintian.txt" 2>&1 || true
check "lintian reports no error" bash -c "! grep -q '^E:' '$work/lintian.txt'"
grep '^[EW]:' "$work/lintian.txt" || true

root=$work/root
mkdir "$root"
dpkg -x "$deb" "$root"
check "the packaged executable runs" bash -c "'$root/usr/bin/cindervale' version | grep -q '^cindervale v'"
check "settings file is a conffile" bash -c "dpkg-deb -I '$deb' conffiles | grep -qx /etc/default/cindervale"

unit=$root/lib/systemd/system/cindervale.service
# The scratch root needs the targets the unit is ordered against.
cp -a /lib/systemd/system/*.target /lib/systemd/system/*.slice "$root/lib/systemd/system/" 2>/dev/null || true
check "systemd-analyze verify" systemd-analyze verify --man=no --root="$root" "$unit"
for directive in User=cindervale StateDirectory=cindervale ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes \
                 CapabilityBoundingSet= MemoryDenyWriteExecute=yes LimitCORE=0; do
  check "unit sets $directive" grep -qx "$directive" "$unit"
done

man=$root/usr/share/man/man1/cindervale.1.gz
check "man page renders without warnings" bash -c "zcat '$man' | groff -man -ww -z 2>&1 | (! grep .)"
check "man page lists every command of the help" bash -c "
  for w in \$('$root/usr/bin/cindervale' help | sed -n 's/^  \\([a-z][a-z-]*\\).*/\\1/p' | sort -u); do
    zcat '$man' | sed 's/\\\\-/-/g' | grep -q \"^\\.B \$w\\( \\|\$\\)\" || { echo \"missing \$w\"; exit 1; }
  done"

completion=$root/usr/share/bash-completion/completions/cindervale
complete_words() {  # complete_words WORD... : what completing the last word offers
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); _cindervale; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$completion" "$@"
}
check "completes command words" bash -c "$(declare -f complete_words); completion='$completion'; complete_words cindervale pol | grep -qx policy"
check "completes subcommands" bash -c "$(declare -f complete_words); completion='$completion'; complete_words cindervale change ap | grep -qx approve"
check "completes flags" bash -c "$(declare -f complete_words); completion='$completion'; complete_words cindervale policy set --ap | grep -qx -- --approvals"
check "completes shared flags" bash -c "$(declare -f complete_words); completion='$completion'; complete_words cindervale get - | grep -qx -- -p"

description=$root/usr/share/cindervale/openapi.json
check "holds the OpenAPI description" bash -c "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d[\"openapi\"].startswith(\"3.1\") and \"/v1/projects\" in d[\"paths\"]' '$description'"
check "the description is the executable's own" bash -c "'$root/usr/bin/cindervale' help --openapi | cmp -s - '$description'"

# make deb builds what the package holds and nothing else: its build
# commands, dry-run in a freshly configured tree, build the executable and
# no test or benchmark.
fresh=$work/fresh
cmake -S "$here" -B "$fresh" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s -n -C "$here" deb BUILD="$fresh" | grep '^cmake --build ' | while read -r -a command; do
  "${command[@]}" -- -n
done >"$work/deb-builds.txt"
check "make deb builds the executable" grep -q 'Linking CXX executable cindervale$' "$work/deb-builds.txt"
check "make deb builds no test or benchmark" bash -c "! grep -E ' (tests|bench)/' '$work/deb-builds.txt'"

# The README's table of Debian packages, row by row, against the sets of
# scripts/install-deps.
readme_set() {  # readme_set ROW: the backticked packages of that row of the table
  awk -F'|' -v row="$1" '$2 == " " row " " { print $4 }' "$here/README.md" | grep -o '`[^`]*`' | tr -d '`' | sort
}
deps_set() { bash "$here/scripts/install-deps" --list "$@" | sort; }
check "the README lists the packages of building and running" \
  diff <(readme_set "building and running") <(deps_set run)
check "the README lists the packages of the tests" \
  diff <(readme_set "the tests, on top") <(comm -23 <(deps_set all) <(deps_set run))
check "the README lists the packages of the benchmarks" \
  diff <(readme_set "the benchmarks, on top") <(deps_set bench)

echo "package checks: $passes passed, $failures failed"
exit $((failures > 0))

#!/usr/bin/env bash
# The Debian package: it builds, lintian finds no error in it, it unpacks
# into a scratch root where its executable runs, its unit passes
# systemd-analyze verify and keeps its hardening, its man page renders
# without warnings and its completion completes.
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

echo "package checks: $passes passed, $failures failed"
exit $((failures > 0))

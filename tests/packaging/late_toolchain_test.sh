#!/usr/bin/env bash
# A build tree configured and built before valgrind's headers were installed
# (make run, then make test) gets the constant-time checks on its next
# build once they are, with the ML-KEM and ML-DSA objects rebuilt against
# them, so that the checks pass. The headers' absence and arrival are played
# on an overlay of /usr/include in a private mount namespace, which needs
# root.
#   late_toolchain_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
skip() {  # outside CI only; ctest counts status 77 as skipped
  if [[ ${CI:-} == true ]]; then echo "FAILED: $*"; exit 1; fi
  echo "skipped: $*"
  exit 77
}

if [[ ${1:-} != --inside ]]; then
  [[ -e /usr/include/valgrind/memcheck.h ]] || skip "valgrind's headers are not installed (make deps installs them)"
  command -v valgrind >/dev/null || skip "valgrind is not installed (make deps installs it)"
  [[ $(id -u) -eq 0 ]] || skip "hiding valgrind's headers needs root (it runs as root in CI)"
  unshare -m --propagation private true 2>/dev/null || skip "cannot make a private mount namespace here"
  exec unshare -m --propagation private bash "$0" --inside
fi

work=$(mktemp -d)
trap 'umount /usr/include "$work/layer" 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
cp -R --preserve=mode,timestamps /usr/include/valgrind "$work/headers"
mkdir "$work/layer"
mount -t tmpfs tmpfs "$work/layer" && mkdir "$work/layer/upper" "$work/layer/work" &&
  chmod --reference=/usr/include "$work/layer/upper" &&
  mount -t overlay overlay -o "lowerdir=/usr/include,upperdir=$work/layer/upper,workdir=$work/layer/work" /usr/include ||
  skip "cannot mount an overlay on /usr/include here"
rm -rf /usr/include/valgrind

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
tree=$work/build
log=$work/log
fail() { echo "FAILED: $*"; sed 's/^/    /' "$log"; exit 1; }

cmake -S "$here" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDERVALE_BENCH=OFF "${launcher[@]}" >"$log" 2>&1 ||
  fail "configuring without valgrind's headers"
cmake --build "$tree" --target cv_mlkem768 cv_mldsa65 >"$log" 2>&1 || fail "building without valgrind's headers"

cp -R --preserve=mode,timestamps "$work/headers" /usr/include/valgrind
cmake --build "$tree" --target mlkem768_ct mldsa65_ct >"$log" 2>&1 ||
  fail "building the constant-time checks once the headers are there"
for check in mlkem768_ct mldsa65_ct; do
  valgrind --error-exitcode=1 --track-origins=yes -q "$tree/tests/ct/$check" >"$log" 2>&1 ||
    fail "$check under valgrind, in the tree built before the headers came"
done
echo "ok: the constant-time checks build and pass in a tree configured before valgrind's headers came"

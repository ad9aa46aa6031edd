#!/usr/bin/env bash
# The peer fixtures' verdicts, on one OIDC test: peers that are not
# installed skip it naming why, except under CI=true where they fail it;
# peers that are installed but do not start fail it.
#   fixture_test.sh OIDC_TESTS
set -euo pipefail
tests=${1:?the oidc_tests program}
filter=--gtest_filter=Stores/OIDC.AddTrustChecksItsSettings/sqlite
passes=0 failures=0

# CI          CINDERVALE_TEST_NODE  verdict   a line of the reason
cases=(
  "-          /bin/false            FAILED    the issuer peer did not start"
  "-          /nonexistent/node     SKIPPED   CINDERVALE_TEST_NODE=/nonexistent/node is not a program"
  "true       /nonexistent/node     FAILED    CINDERVALE_TEST_NODE=/nonexistent/node is not a program"
)
for c in "${cases[@]}"; do
  read -r ci node verdict reason <<<"$c"
  ciset=(-u CI)
  [[ $ci == - ]] || ciset=("CI=$ci")
  out=$(env "${ciset[@]}" CINDERVALE_TEST_NODE="$node" "$tests" "$filter" 2>&1) && status=0 || status=$?
  want=0
  [[ $verdict == FAILED ]] && want=1
  other=SKIPPED
  [[ $verdict == SKIPPED ]] && other=FAILED
  if [[ $status -eq $want ]] && grep -q "^\[  $verdict " <<<"$out" && ! grep -q "^\[  $other " <<<"$out" &&
     grep -qF "$reason" <<<"$out"; then
    echo "ok: CI=$ci node $node: $verdict"
    passes=$((passes + 1))
  else
    echo "FAILED: CI=$ci node $node: wanted $verdict (status $want) naming \"$reason\"; status $status:"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  fi
done
echo "peer fixtures: $passes passed, $failures failed"
exit $((failures > 0))

#!/bin/sh
# The contract check itself: over answers made up for it, it passes the one
# that matches the description and names each fault of the others (an
# undocumented route, status and field, a field of the wrong type, a request
# body the description does not take), rather than passing everything.
#
#   contract_selftest.sh CINDERVALE_EXE
set -eu
exe=$1
. "$(dirname "$0")/peers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$exe" help --openapi > "$work/openapi.json"
line() {  # line METHOD TARGET STATUS BODY [REQUEST_BODY]
  printf '{"test":"self","method":"%s","target":"%s","status":%s,"contentType":"application/json","contentEncoding":"","body":%s,"requestBody":%s}\n' \
    "$1" "$2" "$3" "$4" "${5:-\"\"}"
}
{
  line GET /v1/health 200 '"{\"ok\":true}"'
  line GET /v1/health 418 '"{\"ok\":true}"'
  line POST /v1/nowhere 200 '"{}"'
  line GET /v1/whoami 200 '"{\"identity\":\"a\",\"kind\":\"user\",\"extra\":1}"'
  line GET /v1/whoami 200 '"{\"identity\":\"a\",\"kind\":2}"'
  line POST /v1/projects 200 '"{\"id\":\"p\",\"name\":\"p\",\"environments\":[],\"created_at\":\"2026-01-01T00:00:00Z\"}"' '"{\"name\":\"p\",\"colour\":\"red\"}"'
} > "$work/answers.jsonl"
out=$("$node" "$tests/openapi/contract.mjs" "$work" || true)
failed=0
expect() {  # expect TEXT: the check's report holds TEXT
  if printf '%s\n' "$out" | grep -qF -- "$1"; then echo "ok: $1"; else echo "FAILED: no \"$1\""; failed=$((failed + 1)); fi
}
expect "undocumented status 418 of GET /v1/health"
expect "undocumented route POST /v1/nowhere"
expect "/ must NOT have additional properties (extra)"
expect "/kind must be string"
expect "the request body that POST /v1/projects took does not match its schema: / must NOT have additional properties (colour)"
expect "1 passed, 5 failed"
[ "$failed" -eq 0 ] || { printf '%s\n' "$out"; exit 1; }
echo "6 passed, 0 failed"

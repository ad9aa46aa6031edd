#!/bin/sh
# The description that "cindervale help --openapi" prints (the one a server
# serves at GET /v1/openapi.json) is a valid OpenAPI 3.1 document for
# @seriousme/openapi-schema-validator, and @redocly/cli lint with the
# recommended rules finds no error in it.
#
#   description_test.sh CINDERVALE_EXE
set -eu
exe=$1
. "$(dirname "$0")/peers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$exe" help --openapi > "$work/openapi.json"
"$node" "$tests/openapi/validate.mjs" "$work/openapi.json"
# No telemetry and no update check: the lint runs offline.
cd "$work"
REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true \
  "$node" "$modules/@redocly/cli/bin/cli.js" lint --extends recommended --format stylish openapi.json
echo "1 passed, 0 failed"

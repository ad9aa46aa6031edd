# Sourced by the checks of the OpenAPI description: $node is the Node.js
# the npm peers run on (tests/peers/node), $modules their folder. When they
# are not installed the check is skipped (status 77), except under CI=true,
# where every peer must be there.
tests=$(cd "$(dirname "$0")/.." && pwd)
node=$tests/peers/node
modules=$tests/node_modules
if ! "$node" --which >/dev/null 2>&1 || [ ! -d "$modules/@redocly/cli" ] || [ ! -d "$modules/ajv" ] ||
  [ ! -d "$modules/@seriousme/openapi-schema-validator" ]; then
  if [ "${CI:-}" = true ]; then
    echo "the npm test peers are not installed (make peers)" >&2
    exit 1
  fi
  echo "skipped: the npm test peers are not installed (make peers)"
  exit 77
fi

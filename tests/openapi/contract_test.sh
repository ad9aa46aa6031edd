#!/bin/sh
# The contract check over the answers the suites recorded in FOLDER
# (contract.mjs), after them: ctest runs it as the cleanup of their fixture.
# When no suite left the description its server served, the executable's
# own is taken.
#
#   contract_test.sh FOLDER CINDERVALE_EXE
set -eu
folder=$1
exe=$2
. "$(dirname "$0")/peers.sh"
if [ -d "$folder" ] && [ ! -e "$folder/openapi.json" ] && ls "$folder" | grep -q '\.jsonl$'; then
  "$exe" help --openapi > "$folder/openapi.json"
fi
exec "$node" "$tests/openapi/contract.mjs" "$folder"

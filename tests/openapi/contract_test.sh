#!/bin/sh
# The contract check over the answers the API suites recorded in FOLDER
# (contract.mjs), after them: ctest runs it as the cleanup of their fixture.
#
#   contract_test.sh FOLDER
set -eu
folder=$1
. "$(dirname "$0")/peers.sh"
exec "$node" "$tests/openapi/contract.mjs" "$folder"

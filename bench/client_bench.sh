#!/usr/bin/env bash
# The client benchmarks, against a throwaway local vault served over TLS:
#
#   1. the wall time of a whole `cindervale get NAME` process (credential
#      login and read) as a ratio to the floor measured in the same run:
#      client_floor, one process doing one TLS handshake and the same two
#      requests (target: at most 1.3x);
#   2. `cindervale import` of a 1,000-line dotenv file: its time, the
#      requests it made (counted from the audit log) and the TLS handshakes
#      the server saw (one line each with CINDERVALE_DEBUG_TLS=1).
#
#   bash bench/client_bench.sh [BUILD_DIR]    (default: build)
#
# Everything lives in a temporary folder, removed with the server stopped
# when the script ends, also on failure. RUNS and WARMUP set hyperfine's
# counts (30 and 3).
set -euo pipefail
export LC_ALL=C  # a "." in $EPOCHREALTIME and in printed figures

build=$(cd "${1:-build}" && pwd)
cv=$build/cindervale
floor=$build/bench/client_floor
runs=${RUNS:-30}
warmup=${WARMUP:-3}
for tool in "$cv" "$floor"; do
  [[ -x $tool ]] || { echo "client_bench: $tool is missing; build it first" >&2; exit 1; }
done
for tool in hyperfine openssl; do
  command -v "$tool" >/dev/null || { echo "client_bench: $tool is not installed (make deps)" >&2; exit 1; }
done

umask 077
tmp=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Only the settings below reach the client and the server.
unset CINDERVALE_DB CINDERVALE_UNSEAL_KEY CINDERVALE_UNSEAL_KEY_COMMAND CINDERVALE_IDENTITY \
  CINDERVALE_OIDC_TOKEN CINDERVALE_OIDC_TOKEN_FILE CINDERVALE_CLIENT_ID CINDERVALE_CLIENT_SECRET \
  CINDERVALE_TLS_ALLOW_CLASSICAL CINDERVALE_PROJECT CINDERVALE_ENV

# ---- the vault, its certificate authority and the server -------------------

"$cv" init --dir "$tmp/vault" >/dev/null
d=$tmp/vault
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=cindervale bench CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "extendedKeyUsage=serverAuth" \
  "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" >"$d/server.ext"
openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 1 \
  -sha256 -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null

# A free loopback port: a random one, tried again when the server cannot
# bind it.
log=$tmp/server.log
port=
for _ in $(seq 20); do
  try=$((20000 + RANDOM % 40000))
  CINDERVALE_DEBUG_TLS=1 "$cv" server --db "$d/vault.db" --unseal-key-file "$d/unseal.key" \
    --listen "127.0.0.1:$try" --tls-cert "$d/server.pem" --tls-key "$d/server.key" >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q 'listening on' "$log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  if grep -q 'listening on' "$log"; then
    port=$try
    break
  fi
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
[[ -n $port ]] || { echo "client_bench: the server did not start:" >&2; cat "$log" >&2; exit 1; }

export CINDERVALE_ADDR=https://127.0.0.1:$port
export CINDERVALE_CACERT=$d/ca.pem
export CINDERVALE_CRED_FILE=$d/admin.cred
handshakes() { grep -c 'tls handshake' "$log" || true; }

"$cv" project create web >/dev/null
printf 'postgres://bench:%s@db.internal:5432/app' "$(openssl rand -hex 16)" |
  "$cv" set DATABASE_URL -p web -e dev >/dev/null

# Both programs must print the same value, over one handshake each.
one_connection() {
  local before
  before=$(handshakes)
  "$@"
  [[ $(handshakes) -eq $((before + 1)) ]] || { echo "client_bench: $1 did not use one connection" >&2; exit 1; }
}
got=$(one_connection "$cv" get DATABASE_URL -p web -e dev)
floor_got=$(one_connection "$floor" DATABASE_URL web dev)
[[ $floor_got == "$got" ]] || { echo "client_bench: client_floor read another value" >&2; exit 1; }

# ---- get against the floor -------------------------------------------------

echo "cindervale get against client_floor (TLS 1.3, X25519MLKEM768, 127.0.0.1:$port), $runs runs each:"
hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$tmp/get.json" \
  -n get "$cv get DATABASE_URL -p web -e dev" \
  -n floor "$floor DATABASE_URL web dev"

# hyperfine writes one key per line; the results keep the order above.
read -r get_mean get_sd get_median floor_mean floor_sd floor_median < <(
  awk -F': ' '$1 ~ /"(mean|stddev|median)"$/ { gsub(/[", ]/, "", $1); gsub(/,/, "", $2); v[$1, ++n[$1]] = $2 * 1e3 }
              END { if (n["mean"] == 2 && n["stddev"] == 2 && n["median"] == 2)
                      print v["mean", 1], v["stddev", 1], v["median", 1], v["mean", 2], v["stddev", 2], v["median", 2] }' \
    "$tmp/get.json") || true
[[ -n ${floor_median:-} ]] || { echo "client_bench: cannot read $tmp/get.json" >&2; exit 1; }

# ---- import of 1,000 pairs -------------------------------------------------

pairs=1000
salt=$(openssl rand -hex 8)
for i in $(seq -w 1 "$pairs"); do
  echo "BENCH_$i=value-$i-$salt"
done >"$tmp/import.env"
last=BENCH_$(seq -w 1 "$pairs" | tail -1)

# The head of the audit log; the entry after it is this verify's own read.
head=$("$cv" audit verify | awk '/head:/ { sub(/,/, "", $3); print $3 }')
before=$(handshakes)
start=$EPOCHREALTIME
"$cv" import "$tmp/import.env" -p web -e dev >/dev/null
end=$EPOCHREALTIME
import_handshakes=$(($(handshakes) - before))

# The import's entries: from head+2 up to the write of the last pair, paged
# 1,000 at a time (each listing adds its own entries after them).
: >"$tmp/audit.txt"
after=$((head + 1))
until grep -q " web/dev/$last " "$tmp/audit.txt"; do
  page=$("$cv" audit list --after "$after" | tail -n +2)
  [[ -n $page ]] || { echo "client_bench: the audit log lacks the import's entries" >&2; exit 1; }
  printf '%s\n' "$page" >>"$tmp/audit.txt"
  after=$(printf '%s\n' "$page" | tail -1 | awk '{ print $1 }')
done
[[ $(head -1 "$tmp/audit.txt" | awk '{ print $1, $4 }') == "$((head + 2)) auth:login" ]] ||
  { echo "client_bench: the import's entries do not start at entry $((head + 2))" >&2; exit 1; }
read -r requests logins writes < <(
  awk -v last="web/dev/$last" '{ n++; if ($4 == "auth:login") l++; if ($4 == "secrets:write") w++ }
                               $5 == last { print n, l + 0, w + 0; exit }' "$tmp/audit.txt") || true
[[ -n ${writes:-} ]] || { echo "client_bench: cannot count the import's audit entries" >&2; exit 1; }

# ---- the table -------------------------------------------------------------

import_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
echo
echo "Ratios to the floor measured in this run:"
awk -v g="$get_mean" -v gs="$get_sd" -v gm="$get_median" \
    -v f="$floor_mean" -v fs="$floor_sd" -v fm="$floor_median" 'BEGIN {
  printf "%-36s %8.2f ms (sd %5.2f) vs %8.2f ms (sd %5.2f) = %5.2fx (target <= 1.3x)\n",
         "get / client_floor, mean", g, gs, f, fs, g / f
  printf "%-36s %8.2f ms            vs %8.2f ms            = %5.2fx\n", "get / client_floor, median", gm, fm, gm / fm }'
awk -v t="$import_s" -v n="$pairs" -v r="$requests" -v l="$logins" -v w="$writes" -v h="$import_handshakes" 'BEGIN {
  printf "%-36s %8.3f s, %.2f ms per pair\n", "import of " n " dotenv lines", t, t * 1e3 / n
  printf "%-36s %8d requests (%d login, %d PUT), %d TLS handshake(s) (target: %d PUT over 1 connection)\n",
         "  requests made", r, l, w, h, n }'

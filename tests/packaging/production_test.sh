#!/usr/bin/env bash
# The README's production steps, as an operator runs them: with the package
# that make-deb builds and a server certificate at hand, the commands of the
# README's "Running in production" block run as written, except that the
# service is enabled without being started; then the unit's ExecStart runs
# as its User= with its credentials laid out as systemd lays them out, and
# /v1/health answers over TLS and the first administrator signs in.
#
# The package goes into a throwaway root: an overlay of / in a private mount
# namespace (root only). Where neither can be made, under CI=true it goes
# onto this machine and is purged afterwards, with its user and folders;
# otherwise the test skips, naming why.
#   production_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
skip() {  # outside CI only; ctest counts status 77 as skipped
  if [[ ${CI:-} == true ]]; then echo "FAILED: $*"; exit 1; fi
  echo "skipped: $*"
  exit 77
}
fail() { echo "FAILED: $*"; exit 1; }

# The overlay, in the namespace: status 3 when it cannot be mounted.
if [[ ${2:-} == --overlay ]]; then
  mode=overlay
else
  [[ $(id -u) -eq 0 ]] || skip "installing the package needs root (it runs as root in CI)"
  for program in openssl chromium; do
    command -v $program >/dev/null || skip "$program is not installed (make deps installs it)"
  done
  status=3
  if unshare -m --propagation private true 2>/dev/null; then
    status=0
    unshare -m --propagation private bash "$0" "$build" --overlay || status=$?
  fi
  [[ $status -eq 3 ]] || exit $status
  [[ ${CI:-} == true ]] || skip "no overlay of / can be mounted here to install the package into; under CI=true it is installed on this machine and purged afterwards"
  mode=machine
fi

work=$(mktemp -d)
# The operator's own folder in the installed system, with the package and the
# certificate they bring; removed afterwards.
op=/srv/cindervale-operator
root=  # the installed system as seen from here: "" for this machine
server=
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  if [[ $mode == overlay ]]; then
    # Nothing under the folder may be removed while /dev is mounted in it.
    if mountpoint -q "$work/layer" && ! umount -R "$work/layer"; then
      echo "left $work: its mounts would not go"
      return
    fi
  elif [[ $mode == machine && -e $work/installed ]]; then
    systemctl disable cindervale >/dev/null 2>&1 || true
    dpkg --purge cindervale >/dev/null 2>&1 || true
    userdel cindervale 2>/dev/null || true
    groupdel cindervale 2>/dev/null || true
    rm -rf /etc/cindervale /var/lib/cindervale /run/credentials/cindervale.service "$op"
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
inroot=()  # the command that runs a program in the installed system

if [[ $mode == overlay ]]; then
  mkdir "$work/layer"
  root=$work/layer/merged
  # The overlay's top folder takes the upper layer's owner and mode.
  mount -t tmpfs tmpfs "$work/layer" && mkdir "$work/layer/upper" "$work/layer/work" "$root" &&
    chmod --reference=/ "$work/layer/upper" &&
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$root" || exit 3
  inroot=(chroot "$root")
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
else
  for p in /etc/cindervale /var/lib/cindervale "$op"; do
    [[ ! -e $p ]] || fail "this machine already has $p"
  done
  ! getent passwd cindervale >/dev/null || fail "this machine already has a user cindervale"
  ! dpkg-query -W cindervale >/dev/null 2>&1 || fail "this machine already has the package cindervale"
  touch "$work/installed"
fi

# What the operator brings: the package in build/, and a certificate for
# 127.0.0.1 from their own authority in server.pem and server.key.
mkdir -p "$root$op/build"
bash "$here/scripts/make-deb" "$build" "$root$op/build" >/dev/null
(
  cd "$work"
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=operator CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout ca.key -out ca.pem
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr
  printf '%s\n' subjectAltName=IP:127.0.0.1 extendedKeyUsage=serverAuth >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem
) 2>"$work/openssl.log" || { cat "$work/openssl.log"; fail "making the server certificate"; }
install -m 0644 "$work/server.pem" "$root$op/server.pem"
install -m 0600 "$work/server.key" "$root$op/server.key"
install -m 0644 "$work/ca.pem" "$root$op/ca.pem"

# The README's block, from its production section, with the start left out.
awk '/^## Running in production/ { in_section = 1; next }
     in_section && /^## / { exit }
     in_section && /^    / { print substr($0, 5); seen = 1; next }
     seen { exit }' "$here/README.md" >"$work/steps"
start='sudo systemctl enable --now cindervale'
[[ $(tail -n 1 "$work/steps") == "$start" ]] || fail "the README's production block no longer ends with: $start"
grep -q '^sudo ' "$work/steps" || fail "no production block found in the README"
{
  head -n -1 "$work/steps"
  echo "${start/ --now/}"
} >"$root$op/steps"

check() {  # check NAME COMMAND...: fails the test unless COMMAND succeeds
  if "${@:2}"; then echo "ok: $1"; else fail "$1"; fi
}

# As root, with sudo where it is installed (it lets root through).
if ! "${inroot[@]}" bash -c 'set -euxo pipefail; cd "$1"; command -v sudo >/dev/null || sudo() { "$@"; }; . ./steps' _ "$op" \
  >"$work/steps.log" 2>&1; then
  sed 's/^/    /' "$work/steps.log"
  fail "the README's production steps"
fi
echo "ok: the README's production steps run as written"
check "the vault's folder belongs to the service user, 0700" \
  test "$("${inroot[@]}" stat -c '%U %G %a' /var/lib/cindervale)" = "cindervale cindervale 700"
check "the service is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/cindervale.service"

# The service's start, as systemd makes it: the settings file, the
# credentials in a folder of their own, the user, the umask, a clean
# environment, and the command line with %d and the settings put in.
unit=$root/lib/systemd/system/cindervale.service
directive() { sed -n "s/^$1=//p" "$unit"; }
user=$(directive User) group=$(directive Group)
uid=$("${inroot[@]}" id -u "$user") gid=$("${inroot[@]}" getent group "$group" | cut -d: -f3)
settings_file=$(directive EnvironmentFile)
settings_file=$root${settings_file#-}
creds=/run/credentials/cindervale.service
install -d -m 0500 -o "$uid" -g "$gid" "$root$creds"
while IFS=: read -r id path; do
  install -m 0400 -o "$uid" -g "$gid" "$root$path" "$root$creds/$id"
done < <(directive LoadCredential)

command_line() {  # the ExecStart words, with the settings of the settings file
  local -A settings=()
  local name value w words split
  while IFS='=' read -r name value; do
    [[ $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] && settings[$name]=$value
  done <"$settings_file"
  argv=()
  read -ra words <<<"$(awk '/^ExecStart=/ { line = substr($0, 11)
                                           while (line ~ /\\$/) { sub(/\\$/, "", line); getline more; line = line more }
                                           print line }' "$unit")"
  for w in "${words[@]}"; do
    w=${w//%d/$creds}
    if [[ $w =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      read -ra split <<<"${settings[${BASH_REMATCH[1]}]:-}"
      argv+=("${split[@]}")
    else
      while [[ $w =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
        w=${w/"${BASH_REMATCH[0]}"/${settings[${BASH_REMATCH[1]}]:-}}
      done
      argv+=("$w")
    fi
  done
}

# On a port below the ephemeral range, which nothing listens on; another
# one when a client's connection held it after all.
ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
for _ in $(seq 5); do
  port=$((10000 + RANDOM % (ephemeral - 10000)))
  ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || continue
  sed -i "s/^CINDERVALE_LISTEN=.*/CINDERVALE_LISTEN=127.0.0.1:$port/" "$settings_file"
  command_line
  : >"$work/server.log"
  "${inroot[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin CREDENTIALS_DIRECTORY="$creds" \
    setpriv --reuid="$user" --regid="$group" --init-groups \
    sh -c 'umask "$0"; exec "$@"' "$(directive UMask)" "${argv[@]}" </dev/null >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 300); do
    grep -q 'listening on https://' "$work/server.log" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  grep -q -i 'address already in use' "$work/server.log" || break
  wait "$server" || true
  server=
done
grep -q "listening on https://127.0.0.1:$port" "$work/server.log" || {
  sed 's/^/    /' "$work/server.log"
  fail "the service did not start: ${argv[*]}"
}
echo "ok: the unit's ExecStart serves as $user: ${argv[*]}"

# Health over TLS 1.3 with the hybrid group, from a browser that trusts the
# operator's certificate by its key.
spki=$(openssl x509 -in "$work/server.pem" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64)
browser=(chromium --headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
         --disable-sync --user-data-dir="$work/browser" --ignore-certificate-errors-spki-list="$spki")
[[ $(id -u) -ne 0 ]] || browser+=(--no-sandbox)
HOME=$work timeout -k 5 60 "${browser[@]}" --dump-dom "https://127.0.0.1:$port/v1/health" \
  >"$work/health.html" 2>"$work/browser.log" || true
check "/v1/health answers over TLS" grep -q '{"ok":true}' "$work/health.html"

# The first administrator, with the credential init wrote, trusting the
# operator's authority.
whoami=$("${inroot[@]}" env CINDERVALE_ADDR="https://127.0.0.1:$port" CINDERVALE_CACERT="$op/ca.pem" \
  CINDERVALE_CRED_FILE=/var/lib/cindervale/admin.cred cindervale whoami 2>&1 </dev/null) &&
  grep -q '"admin"' <<<"$whoami" || fail "the first administrator signs in: $whoami"
echo "ok: the first administrator signs in"

kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
check "the service stops on SIGTERM with status 0" test $status -eq 0

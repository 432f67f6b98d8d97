#!/usr/bin/env bash
# tls_demo.sh BUILD_DIR: the development server with TLS ports, on ephemeral
# loopback ports, and two clients that log in and talk over TLS. A throw-away
# CA and server certificate are made with the openssl command line in a
# scratch folder, removed on the way out. Needs no root.
set -uo pipefail

build=$(cd "${1:?usage: tls_demo.sh BUILD_DIR}" && pwd)
devserver=$build/tools/devserver/zelto-devserver
client=$build/tools/demo/zelto-tls-demo
for bin in "$devserver" "$client"; do
  [ -x "$bin" ] || { echo "tls demo: $bin not built" >&2; exit 2; }
done
command -v openssl >/dev/null || { echo "tls demo: the openssl program is missing" >&2; exit 2; }

timeout_s=${ZELTO_DEMO_TIMEOUT:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/zelto-tls-demo.XXXXXX")
dev_pid=""
cleanup() {
  if [ -n "$dev_pid" ]; then kill -TERM "$dev_pid" 2>/dev/null; wait "$dev_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "== a throw-away CA and a server certificate for localhost and 127.0.0.1 (in $work)"
(
  cd "$work" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -keyout ca.key -out ca.pem -subj "/CN=zelto demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout server.key -out server.csr -subj "/CN=localhost" &&
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext &&
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -extfile server.ext -out server.pem
) >"$work/openssl.out" 2>&1 || { cat "$work/openssl.out" >&2; echo "tls demo: openssl failed" >&2; exit 1; }
openssl x509 -in "$work/server.pem" -noout -subject -issuer -ext subjectAltName 2>/dev/null | sed 's/^/   /'

echo "== the development server, plain and TLS side by side (ephemeral ports)"
"$devserver" --link 127.0.0.1:0 --account 127.0.0.1:0 --report 127.0.0.1:0 \
  --tls-cert "$work/server.pem" --tls-key "$work/server.key" \
  --link-tls 127.0.0.1:0 --account-tls 127.0.0.1:0 >"$work/devserver.out" 2>&1 &
dev_pid=$!
deadline=$((SECONDS + timeout_s))
until grep -q "zelto-devserver TLS:" "$work/devserver.out"; do
  if ! kill -0 "$dev_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    cat "$work/devserver.out" >&2
    echo "tls demo: the development server did not come up" >&2
    exit 1
  fi
  sleep 0.05
done
head -n 2 "$work/devserver.out" | sed 's/^/   /'
port_of() { sed -nE "s/.*$1 127\.0\.0\.1:([0-9]+).*/\1/p" "$work/devserver.out" | head -n 1; }
report_port=$(sed -nE 's/.*report server 127\.0\.0\.1:([0-9]+).*/\1/p' "$work/devserver.out")
tls_line=$(grep "zelto-devserver TLS:" "$work/devserver.out")
link_tls=$(echo "$tls_line" | sed -nE 's/.*link server 127\.0\.0\.1:([0-9]+).*/\1/p')
account_tls=$(echo "$tls_line" | sed -nE 's/.*account service 127\.0\.0\.1:([0-9]+).*/\1/p')
[ -n "$link_tls" ] && [ -n "$account_tls" ] && [ -n "$report_port" ] ||
  { cat "$work/devserver.out" >&2; echo "tls demo: no ports in the server's output" >&2; exit 1; }

echo "== alice and bob, TLS on for the link and the account lookup, trusting only that CA"
status=0
timeout $((timeout_s * 4)) "$client" "$link_tls" "$account_tls" "$report_port" "$work/ca.pem" || status=$?

kill -TERM "$dev_pid" 2>/dev/null
wait "$dev_pid" 2>/dev/null
dev_pid=""
echo "== what the development server saw"
sed -n '3,$p' "$work/devserver.out" | grep -v -e "report   batch" -e "^stopping"
if grep -q -e "alice-secret" -e "bob-secret" "$work/devserver.out"; then
  echo "tls demo: a token shows in the server's output" >&2
  status=1
fi
exit $status

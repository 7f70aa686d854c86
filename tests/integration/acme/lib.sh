# Sourced first by the automatic-TLS tests. `acme_begin TOOL...` skips the test when this build
# has no TLS server or a TOOL is missing, moves it into namespaces of its own, and makes `work`
# (its scratch folder, holding ./quorvel) and `here` (the tests' folder). The caller then sets
# `port` (the server's port) and `directory` (the ACME directory URL), and lists in `helpers` the
# process ids to end with the test; `name` is the host name the certificate is ordered for.
#
#   fail MESSAGE            prints the server's output and log and the authority's log, then fails
#   make_authority_tls      a throwaway CA (ca.pem, which the server is told to trust) and a
#                           certificate for localhost and 127.0.0.1 signed by it (authority.pem,
#                           authority.key) for the authority to serve
#   start_server, stop_server
source "$(dirname "${BASH_SOURCE[0]}")/../../lib/ns.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../lib/config.sh"

name=vpn.quorvel.test
server_pid=
helpers=
acme_cleanup() {
  for pid in $server_pid $helpers; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

acme_begin() {
  if ! grep -q "acme-tls/1" "${QUORVEL_BIN:?QUORVEL_BIN is not set}"; then
    echo "SKIP: this build of quorvel has no TLS server"
    exit 77
  fi
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
  ns_isolate
  here=$(cd "$(dirname "$0")" && pwd)
  work=$(mktemp -d /tmp/quorvel-acme.XXXXXX)
  trap acme_cleanup EXIT
  cp "$QUORVEL_BIN" "$work/quorvel"
}

fail() {
  echo "--- server output"; cat "$work/stdout.log" 2>/dev/null || true
  echo "--- server log"; tail -n 30 "$work/quorvel.log" 2>/dev/null || true
  echo "--- authority"; tail -n 30 "$work/authority.log" 2>/dev/null || true
  ns_fail "$@"
}

make_authority_tls() {
  (
    cd "$work"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=quorvel-test-ca -addext basicConstraints=critical,CA:true -keyout ca.key -out ca.pem
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
      -keyout authority.key -out authority.csr
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >authority.ext
    openssl x509 -req -in authority.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile authority.ext -out authority.pem
  ) 2>/dev/null || fail "cannot make the authority's certificate"
}

start_server() {
  # The previous start's line must not answer for this one before the new server truncates it.
  rm -f "$work/stdout.log"
  (cd "$work" && QUORVEL_ACME_DIRECTORY=$directory SSL_CERT_FILE="$work/ca.pem" \
    exec ./quorvel >"$work/stdout.log" 2>&1) &
  server_pid=$!
  ns_wait_for 60 grep -q "https server started" "$work/stdout.log"
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

#!/bin/sh
# The TLS build in one go: a verified HTTPS update against the bundled local
# update service, then the same update refused because the service shows a
# certificate that names another host. Builds in build-demo-tls/ (the agent
# for 127.0.0.1, the service's port, and an authority made here and now with
# openssl), runs in a temporary directory, cleans up, and exits non-zero when
# anything is not as expected.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo-tls"
certs="$build/demo-certs"
jobs=$(nproc 2>/dev/null || echo 2)
run_limit=25
user=demo
password='demo secret'
target="/dyn/dyndns.php?hostname=home.example.org&myip=192.0.2.7&backmx=NO&wildcard=OFF"

unset MAKELEVEL MAKEFLAGS MFLAGS

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-demo-tls.XXXXXX")
svc_pid=

stop_service() {
    if [ -n "$svc_pid" ]; then
        kill "$svc_pid" 2>/dev/null || true
        wait "$svc_pid" 2>/dev/null || true
        svc_pid=
    fi
}
cleanup() {
    stop_service
    rm -rf "$tmp" "$certs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo >&2
    echo "demo-tls: FAILED: $*" >&2
    exit 1
}

step() {
    echo
    echo "==> $*"
}

wait_lines() {
    file=$1 n=$2 i=0
    while [ "$(cat "$file" 2>/dev/null | wc -l)" -lt "$n" ]; do
        i=$((i + 1))
        [ "$i" -le 100 ] || return 1
        sleep 0.1
    done
}

# start_service CERT KEY PORT: the local service over TLS; sets port.
start_service() {
    : >"$tmp/service.out"
    "$build/tools/zemoral-service" --port "$3" --user "$user" --password "$password" \
        --tls "$certs/$1" "$certs/$2" >"$tmp/service.out" 2>"$tmp/service.err" &
    svc_pid=$!
    wait_lines "$tmp/service.out" 1 || fail "zemoral-service did not start: $(cat "$tmp/service.err")"
    first=$(head -n 1 "$tmp/service.out")
    case $first in
    listening\ on\ 127.0.0.1:*) port=${first##*:} ;;
    *) fail "unexpected first line from zemoral-service: $first" ;;
    esac
}

# run_agent DIR: one update at VERBOSE 1; sets code.
run_agent() {
    mkdir -p "$1"
    printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: home.example.org\nMYIP: 192.0.2.7\nPERIOD: 0\nVERBOSE: 1\n' \
        "$user" "$password" >"$1/ZEMORAL.INI"
    chmod 600 "$1/ZEMORAL.INI"
    code=0
    (cd "$1" && exec timeout -s KILL "$run_limit" "$build/zemoral") >"$1/console.txt" 2>"$1/stderr.txt" || code=$?
    [ "$code" -ne 137 ] || fail "the agent did not end within $run_limit s"
    [ ! -s "$1/stderr.txt" ] || fail "the agent wrote to standard error: $(cat "$1/stderr.txt")"
    if grep -F -e "$password" -e "$(printf '%s:%s' "$user" "$password" | base64 -w0)" "$1/ZEMORAL.LOG" >/dev/null; then
        fail "ZEMORAL.LOG in $1 holds the credentials"
    fi
}

# ---- build --------------------------------------------------------------------

step "Making a test authority and certificates with openssl in $certs"
command -v openssl >/dev/null || fail "openssl is missing (apt-get install -y openssl)"
sh "$root/tests/tls/make_certs.sh" "$certs" || fail "the certificates could not be made"

step "Building the local update service and the TLS agent in build-demo-tls/"
configure() {
    cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DZEMORAL_TLS=ON -DZEMORAL_CA_FILE="$certs/ca.pem" \
        -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT="$1" >/dev/null ||
        fail "cmake could not configure $build (is libssl-dev installed?)"
}
[ -f "$build/CMakeCache.txt" ] || configure 0
cmake --build "$build" -j"$jobs" --target zemoral-service || fail "zemoral-service did not build"
start_service server.pem server.key 0
configure "$port"
cmake --build "$build" -j"$jobs" --target zemoral || fail "the agent did not build"
echo
echo "Update service: zemoral-service --tls on 127.0.0.1:$port, certificate for 127.0.0.1 and localhost"
echo "Agent:          $build/zemoral (HTTPS to 127.0.0.1, port $port, trusting $certs/ca.pem only)"

# ---- run 1: verified ----------------------------------------------------------------

step "Run 1: one update over HTTPS; the certificate names 127.0.0.1"
run_agent "$tmp/run1"
sed 's/^/    /' "$tmp/run1/ZEMORAL.LOG"
[ "$code" -eq 0 ] || fail "run 1: exit code $code, expected 0"
grep -F "Secured by TLSv1." "$tmp/run1/ZEMORAL.LOG" >/dev/null || fail "run 1: no session line in ZEMORAL.LOG"
grep -F "SRSP> HTTP/1.0 200 OK" "$tmp/run1/ZEMORAL.LOG" >/dev/null || fail "run 1: no 200 status line"
wait_lines "$tmp/service.out" 2 || fail "run 1: the service saw no request"
seen=$(sed -n 2p "$tmp/service.out")
[ "$seen" = "GET $target -> 200" ] || fail "run 1: the service saw \"$seen\""
echo
echo "What the service saw:"
echo "    $seen"
stop_service

# ---- run 2: refused -----------------------------------------------------------------

step "Run 2: the same update; now the service's certificate names other.example.net"
start_service other.pem other.key "$port"
run_agent "$tmp/run2"
sed 's/^/    /' "$tmp/run2/ZEMORAL.LOG"
[ "$code" -eq 8 ] || fail "run 2: exit code $code, expected 8 (a failed update)"
grep -F '*** ERROR in connect_socket() - TLS handshake with "127.0.0.1" failed: IP address mismatch.' \
    "$tmp/run2/ZEMORAL.LOG" >/dev/null || fail "run 2: no refusal in ZEMORAL.LOG"
! grep -F "CREQ>" "$tmp/run2/ZEMORAL.LOG" >/dev/null || fail "run 2: the request was sent"
stop_service
lines=$(wc -l <"$tmp/service.out")
[ "$lines" -eq 1 ] || fail "run 2: the service saw a request: $(tail -n +2 "$tmp/service.out")"
echo
echo "What the service saw: no request; its own words:"
sed 's/^/    /' "$tmp/service.err"

echo
echo "demo-tls: OK"

#!/bin/sh
# One update of the agent against the bundled local update service, which
# keeps its records in a real DNS server (named, started here as the current
# user on a free loopback port: tools/dns-server.sh); then the DNS server's
# own answer for the record; then the same update with a wrong password,
# which the service refuses and the DNS server never sees. Builds both in
# build-demo/ (the agent for 127.0.0.1 and the port the service got), runs in a
# temporary directory, cleans up, and exits non-zero when anything is not as
# expected.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo"
jobs=$(nproc 2>/dev/null || echo 2)
run_limit=25            # seconds for one agent run; a normal one takes milliseconds
user=demo
password='demo secret'  # a blank inside, as ZEMORAL.INI allows
zone=dyn.example.test
hostname=home.$zone
myip=192.0.2.7
target="/dyn/dyndns.php?hostname=$hostname&myip=$myip&backmx=NO&wildcard=OFF"

# Run from make, a nested make would announce every directory it enters.
unset MAKELEVEL MAKEFLAGS MFLAGS

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-demo.XXXXXX")
svc_pid=
dns_pid=

cleanup() {
    for pid in $svc_pid $dns_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo >&2
    echo "demo: FAILED: $*" >&2
    exit 1
}

step() {
    echo
    echo "==> $*"
}

# Milliseconds since the epoch (GNU date), for the run times shown.
now_ms() {
    date +%s%3N
}

# Waits until file has at least n lines (polled every 0.1 s, at most 10 s).
wait_lines() {
    file=$1 n=$2 i=0
    while [ "$(cat "$file" 2>/dev/null | wc -l)" -lt "$n" ]; do
        i=$((i + 1))
        [ "$i" -le 100 ] || return 1
        sleep 0.1
    done
}

# dig_record: the answer section of the DNS server's answer for the A record,
# as dig prints it (name, TTL, class, type, address).
dig_record() {
    dig +noall +answer +time=2 +tries=1 -p "$dns_port" @127.0.0.1 "$hostname" A
}

# ---- the DNS server -----------------------------------------------------------

step "Starting the DNS server (named) for the zone $zone"
PATH=$PATH:/usr/sbin:/sbin
command -v named >/dev/null || fail "named is missing (apt-get install -y bind9)"
command -v dig >/dev/null || fail "dig is missing (apt-get install -y bind9-dnsutils)"
command -v nsupdate >/dev/null || fail "nsupdate is missing (apt-get install -y bind9-dnsutils)"
sh "$root/tools/dns-server.sh" "$tmp/dns" 0 "$zone" >"$tmp/dns.out" 2>"$tmp/dns.log" &
dns_pid=$!
wait_lines "$tmp/dns.out" 1 || fail "tools/dns-server.sh did not start: $(cat "$tmp/dns.log")"
dns_port=$(sed -n 's/^port //p' "$tmp/dns.out")
i=0
until grep -q ' running$' "$tmp/dns.log"; do
    i=$((i + 1))
    [ "$i" -le 100 ] || fail "named did not start: $(tail -n 5 "$tmp/dns.log")"
    sleep 0.1
done
echo "named on 127.0.0.1 and ::1 port $dns_port, its files in $tmp/dns"

# ---- build ------------------------------------------------------------------

step "Building the local update service and the agent in build-demo/"
# The service first: the agent's port is compiled in, and the service picks a
# free one when it starts. A fresh tree is configured once with port 0; after
# that a new port rebuilds only the small file that holds the build settings.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF \
        -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=0 >/dev/null ||
        fail "cmake could not configure $build"
fi
cmake --build "$build" -j"$jobs" --target zemoral-service || fail "zemoral-service did not build"

svc="$build/tools/zemoral-service"
agent="$build/zemoral"

: >"$tmp/service.out"
"$svc" --port 0 --user "$user" --password "$password" --dns "$dns_port" --key "$tmp/dns/update.key" \
    >"$tmp/service.out" 2>"$tmp/service.err" &
svc_pid=$!
wait_lines "$tmp/service.out" 1 || fail "zemoral-service did not start: $(cat "$tmp/service.err")"
first=$(head -n 1 "$tmp/service.out")
case $first in
listening\ on\ 127.0.0.1:*) port=${first##*:} ;;
*) fail "unexpected first line from zemoral-service: $first" ;;
esac

cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF \
    -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT="$port" >/dev/null ||
    fail "cmake could not configure $build for port $port"
cmake --build "$build" -j"$jobs" --target zemoral || fail "the agent did not build"

echo
echo "Update service: $svc on 127.0.0.1:$port (user \"$user\"),"
echo "                its records in the DNS server on port $dns_port (updates signed with $tmp/dns/update.key)"
echo "Agent:          $agent (built for 127.0.0.1, port $port)"

# ---- one agent run ------------------------------------------------------------

# run_agent DIR PASSWORD: writes DIR/ZEMORAL.INI and runs the agent there once,
# under a time limit. Sets code (its exit code) and took (milliseconds).
run_agent() {
    dir=$1
    mkdir -p "$dir"
    cat >"$dir/ZEMORAL.INI" <<EOF
; ZEMORAL.INI of the demo: one update, protocol lines in the log
USERID:   $user
PASSWORD: $2          ; never written to the log
HOSTNAME: $hostname
MYIP:     $myip
PERIOD:   0           ; 0: update once and end
VERBOSE:  1           ; 1: the protocol lines too
EOF
    chmod 600 "$dir/ZEMORAL.INI"
    start=$(now_ms)
    code=0
    (cd "$dir" && exec timeout -s KILL "$run_limit" "$agent") >"$dir/console.txt" 2>"$dir/stderr.txt" || code=$?
    took=$(($(now_ms) - start))
    [ "$code" -ne 137 ] || fail "the agent did not end within $run_limit s"
}

# check_log DIR: the log must never hold the password or the encoded credentials.
check_log() {
    encoded=$(printf '%s:%s' "$user" "$2" | base64 -w0)
    if grep -F -e "$2" -e "$encoded" "$1/ZEMORAL.LOG" >/dev/null; then
        fail "ZEMORAL.LOG in $1 holds the credentials"
    fi
    [ ! -s "$1/stderr.txt" ] || fail "the agent wrote to standard error: $(cat "$1/stderr.txt")"
}

# ---- run 1: the right password ----------------------------------------------------

step "Run 1: one update with the right password (PERIOD 0, VERBOSE 1)"
run_agent "$tmp/run1" "$password"
echo "Console:"
sed 's/^/    /' "$tmp/run1/console.txt"
echo "exit code $code after $took ms"
[ "$code" -eq 0 ] || fail "run 1: exit code $code, expected 0"
check_log "$tmp/run1" "$password"
wait_lines "$tmp/service.out" 2 || fail "run 1: the service saw no request"
seen=$(sed -n 2p "$tmp/service.out")
[ "$seen" = "GET $target -> 200" ] || fail "run 1: the service saw \"$seen\", expected \"GET $target -> 200\""
grep -F "SRSP> HTTP/1.0 200 OK" "$tmp/run1/ZEMORAL.LOG" >/dev/null || fail "run 1: no 200 status line in ZEMORAL.LOG"
grep -F "SBDY> good $myip" "$tmp/run1/ZEMORAL.LOG" >/dev/null || fail "run 1: no answer \"good $myip\" in ZEMORAL.LOG"
if grep -F "*** ERROR" "$tmp/run1/ZEMORAL.LOG" >/dev/null; then
    fail "run 1: ZEMORAL.LOG holds an error: $(grep -F "*** ERROR" "$tmp/run1/ZEMORAL.LOG")"
fi
grep -F "Normal Program Termination" "$tmp/run1/ZEMORAL.LOG" >/dev/null || fail "run 1: no normal termination in ZEMORAL.LOG"

echo
echo "ZEMORAL.LOG (the whole records; the console shows 53 characters of each):"
sed 's/^/    /' "$tmp/run1/ZEMORAL.LOG"
echo
echo "What the service saw:"
echo "    $seen"

record=$(dig_record) || fail "run 1: dig could not ask the DNS server"
[ -n "$record" ] || fail "run 1: the DNS server holds no A record for $hostname"
set -- $record
[ "$#" -eq 5 ] && [ "$1" = "$hostname." ] && [ "$4" = A ] && [ "$5" = "$myip" ] ||
    fail "run 1: the DNS server answers \"$record\", expected $hostname. 60 IN A $myip"
echo
echo "The DNS server's answer (dig +noall +answer -p $dns_port @127.0.0.1 $hostname A):"
echo "$record" | sed 's/^/    /'

# ---- run 2: a wrong password ------------------------------------------------------

step "Run 2: the same update with a wrong password: the service answers \"badauth\", the record stays"
run_agent "$tmp/run2" "not the password"
echo "exit code $code after $took ms"
[ "$code" -eq 6 ] || fail "run 2: exit code $code, expected 6 (the service refused the credentials)"
check_log "$tmp/run2" "not the password"
wait_lines "$tmp/service.out" 3 || fail "run 2: the service saw no request"
lines=$(wc -l <"$tmp/service.out")
[ "$lines" -eq 3 ] || fail "run 2: the service saw $((lines - 1)) requests, expected 2 in all"
seen=$(sed -n 3p "$tmp/service.out")
[ "$seen" = "GET $target -> 200" ] || fail "run 2: the service saw \"$seen\", expected \"GET $target -> 200\""
grep -F "SBDY> badauth" "$tmp/run2/ZEMORAL.LOG" >/dev/null || fail "run 2: no answer \"badauth\" in ZEMORAL.LOG"
grep -F '*** ERROR - Service answered "badauth"' "$tmp/run2/ZEMORAL.LOG" >/dev/null ||
    fail "run 2: no line on the refused credentials in ZEMORAL.LOG"
last=$(tail -n 1 "$tmp/run2/ZEMORAL.LOG" | cut -c26-)  # past the 24-character timestamp and its blank
[ "$last" = "Normal Program Termination" ] || fail "run 2: the log's last record is \"$last\""
after=$(dig_record) || fail "run 2: dig could not ask the DNS server"
[ "$after" = "$record" ] || fail "run 2: the record changed to \"$after\""

echo
echo "ZEMORAL.LOG, the request, the status, the answer and the end:"
grep -E 'CREQ>|Authorization|SRSP>|SBDY>|ERROR|Termination' "$tmp/run2/ZEMORAL.LOG" | sed 's/^/    /'
echo "(exit code 6: the agent stops until its configuration is mended)"
echo
echo "What the service saw:"
echo "    $seen"
echo
echo "The DNS server's answer, unchanged:"
echo "$after" | sed 's/^/    /'

# ---- stop the service and the DNS server ----------------------------------------

step "Stopping the update service and the DNS server"
kill "$svc_pid"
svc_code=0
wait "$svc_pid" || svc_code=$?
svc_pid=
[ "$svc_code" -eq 0 ] || fail "zemoral-service ended with exit code $svc_code, expected 0"
echo "zemoral-service ended with exit code 0"
kill "$dns_pid"
dns_code=0
wait "$dns_pid" || dns_code=$?
dns_pid=
[ "$dns_code" -eq 0 ] || fail "named ended with exit code $dns_code, expected 0"
echo "named ended with exit code 0"

echo
echo "demo: OK"

#!/bin/sh
# One update of the agent against the bundled local update service, then one
# with a wrong password to show the single repeat after 401 and the failed
# update's exit code 8. Builds both in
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
hostname=home.example.org
myip=192.0.2.7
target="/dyn/dyndns.php?hostname=$hostname&myip=$myip&backmx=NO&wildcard=OFF"

# Run from make, a nested make would announce every directory it enters.
unset MAKELEVEL MAKEFLAGS MFLAGS

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-demo.XXXXXX")
svc_pid=

cleanup() {
    if [ -n "$svc_pid" ]; then
        kill "$svc_pid" 2>/dev/null || true
        wait "$svc_pid" 2>/dev/null || true
    fi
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
"$svc" --port 0 --user "$user" --password "$password" >"$tmp/service.out" 2>"$tmp/service.err" &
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
echo "Update service: $svc on 127.0.0.1:$port (user \"$user\")"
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
grep -F "SBDY> good " "$tmp/run1/ZEMORAL.LOG" >/dev/null || fail "run 1: the service's answer is not in ZEMORAL.LOG"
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

# ---- run 2: a wrong password ------------------------------------------------------

step "Run 2: the same update with a wrong password: 401, one repeat, no more, exit code 8"
run_agent "$tmp/run2" "not the password"
echo "exit code $code after $took ms"
[ "$code" -eq 8 ] || fail "run 2: exit code $code, expected 8 (the update failed)"
check_log "$tmp/run2" "not the password"
wait_lines "$tmp/service.out" 4 || fail "run 2: the service saw fewer than two requests"
lines=$(wc -l <"$tmp/service.out")
[ "$lines" -eq 4 ] || fail "run 2: the service saw $((lines - 2)) requests, expected 2"
for n in 3 4; do
    seen=$(sed -n ${n}p "$tmp/service.out")
    [ "$seen" = "GET $target -> 401" ] || fail "run 2: the service saw \"$seen\", expected \"GET $target -> 401\""
done
statuses=$(grep -c -F "SRSP> HTTP/1.0 401 Unauthorized" "$tmp/run2/ZEMORAL.LOG" || true)
[ "$statuses" -eq 2 ] || fail "run 2: $statuses 401 status lines in ZEMORAL.LOG, expected 2"
failed="*** ERROR - Update of \"$hostname\" ended with status 401."
grep -F "$failed" "$tmp/run2/ZEMORAL.LOG" >/dev/null || fail "run 2: no line \"$failed\" in ZEMORAL.LOG"
last=$(tail -n 1 "$tmp/run2/ZEMORAL.LOG" | cut -c26-)  # past the 24-character timestamp and its blank
[ "$last" = "Normal Program Termination" ] || fail "run 2: the log's last record is \"$last\""

echo
echo "ZEMORAL.LOG, the request and status lines:"
grep -E 'CREQ>|Authorization|SRSP>|SBDY>|ERROR|Termination' "$tmp/run2/ZEMORAL.LOG" | sed 's/^/    /'
echo
echo "What the service saw:"
sed -n '3,4s/^/    /p' "$tmp/service.out"

# ---- stop the service ---------------------------------------------------------

step "Stopping the update service"
kill "$svc_pid"
svc_code=0
wait "$svc_pid" || svc_code=$?
svc_pid=
[ "$svc_code" -eq 0 ] || fail "zemoral-service ended with exit code $svc_code, expected 0"
echo "zemoral-service ended with exit code 0"

echo
echo "demo: OK"

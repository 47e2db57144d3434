#!/usr/bin/env bash
# Benchmark of the agent against the local update service on loopback, side
# by side with curl sending the same request and a floor (bench/floor.c: the
# same request bytes over one connection, the reply read, nothing else): wall
# time and peak memory of one update, the time from the reply to the agent's
# exit, the CPU time and the wake-ups of a periodic agent while it sleeps, and
# the binary's size. Prints a Markdown table and keeps it in
# bench/out/results.md.
#
#   bench/run.sh                  # 21 runs of each, 60 s of sleep
#   BENCH_RUNS=31 BENCH_SLEEP_S=120 bench/run.sh
#
# Needs cmake, g++, gcc, curl and GNU time (/usr/bin/time); hyperfine is used
# for the wall times when present (apt-get install -y curl time hyperfine).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
runs=${BENCH_RUNS:-21}
sleep_s=${BENCH_SLEEP_S:-60}
out="$root/bench/out"
jobs=$(nproc 2>/dev/null || echo 2)
user=bench
password=bench-secret
hostname=home.example.org
myip=192.0.2.7
target="/dyn/dyndns.php?hostname=$hostname&myip=$myip&backmx=NO&wildcard=OFF"

die() {
    echo "bench: FAILED: $*" >&2
    exit 1
}

command -v curl >/dev/null || die "curl is missing (apt-get install -y curl)"
command -v cc >/dev/null || die "a C compiler is missing (apt-get install -y gcc)"
[ -x /usr/bin/time ] || die "GNU time is missing (apt-get install -y time)"
[ "$runs" -ge 20 ] || die "BENCH_RUNS must be at least 20"
have_hyperfine=0
command -v hyperfine >/dev/null && have_hyperfine=1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-bench.XXXXXX")
svc_pid=
stamp_pid=
agent_pid=
cleanup() {
    for pid in $agent_pid $svc_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ -z "$stamp_pid" ] || wait "$stamp_pid" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# Microseconds since the epoch of an $EPOCHREALTIME value, which the shell
# reads without starting a process (its decimal point may be a comma).
us_of() {
    local t=${1/,/.}
    echo $((10#${t%.*} * 1000000 + 10#${t#*.}))
}
now_us() {
    us_of "$EPOCHREALTIME"
}

# Median of the numbers on standard input, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Waits until the service has printed n lines (polled every 10 ms, at most 10 s).
service_lines() {
    wc -l <"$tmp/service.out"
}
wait_service_lines() {
    local i
    for ((i = 0; i < 1000; i++)); do
        [ "$(service_lines)" -ge "$1" ] && return 0
        sleep 0.01
    done
    die "the service printed $(service_lines) lines, expected $1"
}

# ---- build and start ------------------------------------------------------------

unset MAKELEVEL MAKEFLAGS MFLAGS
echo "bench: building in $build" >&2
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=0 >/dev/null
fi
cmake --build "$build" -j"$jobs" --target zemoral-service >/dev/null

# The service's lines go through a stamper that puts the time of each in
# front: the service prints a line right after it has sent the reply.
mkfifo "$tmp/service.fifo"
: >"$tmp/service.out"
while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done <"$tmp/service.fifo" >"$tmp/service.out" &
stamp_pid=$!
"$build/tools/zemoral-service" --port 0 --user "$user" --password "$password" >"$tmp/service.fifo" 2>"$tmp/service.err" &
svc_pid=$!
wait_service_lines 1
first=$(head -n 1 "$tmp/service.out" | cut -d' ' -f2-)
case $first in
listening\ on\ 127.0.0.1:*) port=${first##*:} ;;
*) die "unexpected first line from zemoral-service: $first" ;;
esac

cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT="$port" >/dev/null
cmake --build "$build" -j"$jobs" --target zemoral >/dev/null
agent="$build/zemoral"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
floor="$build/floor"
cc -O2 -o "$floor" "$root/bench/floor.c"

write_ini() { # dir period
    mkdir -p "$1"
    printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: %s\nMYIP: %s\nPERIOD: %s\nVERBOSE: 0\n' \
        "$user" "$password" "$hostname" "$myip" "$2" >"$1/ZEMORAL.INI"
    chmod 600 "$1/ZEMORAL.INI"
}
single="$tmp/single"
write_ini "$single" 0

# curl with the agent's request: the same URL, HTTP/1.0, the same six header
# lines (Host without the port, as the agent sends it) and Basic credentials.
# -q: no ~/.curlrc; -s -o /dev/null: no progress meter, the body discarded
# (the agent's console output goes to /dev/null as well).
curl_args=(-q -s -o /dev/null --http1.0 -u "$user:$password"
    -H "Host: 127.0.0.1"
    -H "User-Agent: Norvexa - Device Tavelmore - 12.0"
    -H "Accept: */*"
    -H "Accept-Language: en-us,en;q=0.5"
    -H "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7"
    -H "Connection: keep-alive"
    "http://127.0.0.1:$port$target")
curl_cmd="curl -q -s -o /dev/null --http1.0 -u '$user:$password' -H 'Host: 127.0.0.1'"
curl_cmd+=" -H 'User-Agent: Norvexa - Device Tavelmore - 12.0' -H 'Accept: */*'"
curl_cmd+=" -H 'Accept-Language: en-us,en;q=0.5' -H 'Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7'"
curl_cmd+=" -H 'Connection: keep-alive' 'http://127.0.0.1:$port$target'"

# The floor sends the agent's request byte for byte.
printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Norvexa - Device Tavelmore - 12.0\r\nAccept: */*\r\nAccept-Language: en-us,en;q=0.5\r\nAccept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\nConnection: keep-alive\r\nAuthorization: Basic %s\r\n\r\n' \
    "$target" "$(printf '%s:%s' "$user" "$password" | base64 -w0)" >"$tmp/request"

floor_cmd="$floor $port $tmp/request"

run_zemoral() {
    (cd "$single" && exec "$agent") >/dev/null
}
run_curl() {
    curl "${curl_args[@]}"
}
run_floor() {
    "$floor" "$port" "$tmp/request"
}

# Each must make the exchange the service expects before anything is timed.
expected="GET $target -> 200"
n=$(service_lines)
run_zemoral || die "the agent ended with exit code $?, expected 0"
run_curl || die "curl ended with exit code $?"
run_floor || die "the floor ended with exit code $?"
wait_service_lines $((n + 3))
tail -n 3 "$tmp/service.out" | cut -d' ' -f2- | while IFS= read -r seen; do
    [ "$seen" = "$expected" ] || die "the service saw \"$seen\", expected \"$expected\""
done

# ---- wall time --------------------------------------------------------------------

echo "bench: wall time, $runs runs each" >&2
if [ "$have_hyperfine" -eq 1 ]; then
    (cd "$single" && hyperfine -N --style none --warmup 3 --runs "$runs" --export-csv "$tmp/wall.csv" \
        -n zemoral "$agent" -n curl "$curl_cmd" -n floor "$floor_cmd") \
        >"$tmp/hyperfine.txt" 2>&1 || die "hyperfine failed: $(cat "$tmp/hyperfine.txt")"
    wall_tool="hyperfine -N, median of $runs after 3 warm-ups"
    for cmd in zemoral curl floor; do
        awk -F, -v c="$cmd" '$1 == c { printf "%.2f", $4 * 1000 }' "$tmp/wall.csv" >"$tmp/run_$cmd.ms"
    done
else
    wall_tool="shell clock, median of $runs"
    for cmd in run_zemoral run_curl run_floor; do
        for ((i = 0; i < runs; i++)); do
            t0=$(now_us)
            $cmd || die "$cmd failed"
            echo $(($(now_us) - t0))
        done | median | awk '{ printf "%.2f", $1 / 1000 }' >"$tmp/$cmd.ms"
    done
fi
wall_agent=$(cat "$tmp/run_zemoral.ms")
wall_curl=$(cat "$tmp/run_curl.ms")
wall_floor=$(cat "$tmp/run_floor.ms")

# ---- peak memory ------------------------------------------------------------------

echo "bench: peak memory, $runs runs each" >&2
for cmd in zemoral curl floor; do
    for ((i = 0; i < runs; i++)); do
        case $cmd in
        zemoral) (cd "$single" && exec /usr/bin/time -f %M -o "$tmp/rss" "$agent") >/dev/null ;;
        curl) /usr/bin/time -f %M -o "$tmp/rss" curl "${curl_args[@]}" ;;
        floor) /usr/bin/time -f %M -o "$tmp/rss" "$floor" "$port" "$tmp/request" ;;
        esac || die "$cmd failed"
        tail -n 1 "$tmp/rss"
    done | median >"$tmp/$cmd.rss"
done
rss_agent=$(cat "$tmp/zemoral.rss")
rss_curl=$(cat "$tmp/curl.rss")
rss_floor=$(cat "$tmp/floor.rss")

# ---- from the reply to the exit -------------------------------------------------

echo "bench: time from the reply to the agent's exit, $runs runs" >&2
for ((i = 0; i < runs; i++)); do
    n=$(service_lines)
    run_zemoral || die "the agent failed"
    t_exit=$EPOCHREALTIME
    wait_service_lines $((n + 1))
    t_reply=$(tail -n 1 "$tmp/service.out" | cut -d' ' -f1)
    echo $(($(us_of "$t_exit") - $(us_of "$t_reply")))
done | median | awk '{ printf "%.2f", $1 / 1000 }' >"$tmp/reply.ms"
reply_ms=$(cat "$tmp/reply.ms")

# Every exchange of the benchmark must have been a successful update.
total=$(($(service_lines) - 1))
good=$(grep -c -F -- "-> 200" "$tmp/service.out" || true)
[ "$good" -eq "$total" ] || die "$((total - good)) of $total requests were not answered with 200"

# ---- the periodic agent asleep -----------------------------------------------------

echo "bench: CPU time and wake-ups of a periodic agent over $sleep_s s of sleep" >&2
periodic="$tmp/periodic"
write_ini "$periodic" 1
n=$(service_lines)
(cd "$periodic" && exec "$agent") >/dev/null 2>&1 &
agent_pid=$!
wait_service_lines $((n + 1))
# After its first exchange: the sockets closed, the process in its sleep.
for ((i = 0; i < 1000; i++)); do
    find "/proc/$agent_pid/fd" -lname 'socket:*' 2>/dev/null | grep -q . || break
    sleep 0.01
done
# The Monitor Thread counts the exchange's last second before it waits.
sleep 1.1

# CPU time of all the threads of a process: ticks from stat, nanoseconds from
# schedstat; its wake-ups are their voluntary context switches.
cpu_ticks() {
    local stat rest
    stat=$(cat "/proc/$1/stat")
    rest=${stat##*) }
    awk '{ print $12 + $13 }' <<<"$rest"
}
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'
}
switches() {
    cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ { s += $2 } END { print s }'
}
ticks0=$(cpu_ticks "$agent_pid") ns0=$(cpu_ns "$agent_pid") sw0=$(switches "$agent_pid")
sleep "$sleep_s"
[ -d "/proc/$agent_pid" ] || die "the periodic agent ended during its sleep"
ticks1=$(cpu_ticks "$agent_pid") ns1=$(cpu_ns "$agent_pid") sw1=$(switches "$agent_pid")
kill -TERM "$agent_pid"
code=0
wait "$agent_pid" || code=$?
agent_pid=
[ "$code" -eq 8 ] || die "the periodic agent ended with exit code $code after SIGTERM, expected 8"
tick_hz=$(getconf CLK_TCK)
sleep_cpu_ms=$(awk -v n=$((ns1 - ns0)) 'BEGIN { printf "%.2f", n / 1e6 }')
sleep_cpu_tick_ms=$(awk -v t=$((ticks1 - ticks0)) -v hz="$tick_hz" 'BEGIN { printf "%.0f", t * 1000 / hz }')
sleep_pct=$(awk -v ms="$sleep_cpu_ms" -v s="$sleep_s" 'BEGIN { printf "%.4f", ms / (s * 1000) * 100 }')
wakeups=$((sw1 - sw0))
per_minute() { awk -v n="$1" -v s="$sleep_s" 'BEGIN { printf "%.1f", n * 60 / s }'; }
wakeups_min=$(per_minute "$wakeups")

# ---- size -------------------------------------------------------------------------

size_built=$(stat -c %s "$agent")
strip -o "$tmp/zemoral.stripped" "$agent"
size_stripped=$(stat -c %s "$tmp/zemoral.stripped")

# ---- the table ------------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
met() { awk -v v="$1" -v lim="$2" 'BEGIN { print (v <= lim ? "yes" : "**no**") }'; }
model=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
cores=$(nproc)
kernel=$(uname -r)
curl_version=$(curl --version | head -n 1 | cut -d' ' -f1-2)
# A ratio row: what, the agent's figure, the other's, the limit.
# The target is judged on the unrounded ratio.
ratio_row() {
    local r
    r=$(ratio "$2" "$3")
    echo "| $1 | $r | at most $4 | $(met "$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.6f", a / b }')" "$4") |"
}

mkdir -p "$out"
{
    echo "Machine: $model, $cores cores, Linux $kernel; $curl_version; agent built $build_type."
    echo
    echo "| One update | zemoral | curl | floor |"
    echo "|---|---|---|---|"
    echo "| Wall time ($wall_tool) | $wall_agent ms | $wall_curl ms | $wall_floor ms |"
    echo "| Peak RSS (GNU time, median of $runs) | $rss_agent KiB | $rss_curl KiB | $rss_floor KiB |"
    echo
    echo "| zemoral against | Ratio | Target | Met |"
    echo "|---|---|---|---|"
    ratio_row "curl, wall time" "$wall_agent" "$wall_curl" 0.3
    ratio_row "the floor, wall time" "$wall_agent" "$wall_floor" 1.5
    ratio_row "curl, peak RSS" "$rss_agent" "$rss_curl" 0.33
    echo
    echo "| The agent alone | Figure | Target | Met |"
    echo "|---|---|---|---|"
    echo "| From the reply sent to the agent's exit (median of $runs) | $reply_ms ms | at most 20 ms | $(met "$reply_ms" 20) |"
    echo "| CPU time of a periodic agent in $sleep_s s of sleep (PERIOD 1) | $sleep_cpu_ms ms ($sleep_pct % of one core; ${sleep_cpu_tick_ms} ms in ticks; $wakeups wake-ups) | below 0.1 % | $(met "$sleep_pct" 0.1) |"
    echo "| Wake-ups per minute of the same | $wakeups_min | 0 | $(met "$wakeups_min" 0) |"
    echo "| Binary size, as built / stripped | $size_built / $size_stripped bytes | | |"
} | tee "$out/results.md"

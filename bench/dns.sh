#!/usr/bin/env bash
# The agent against the local update service with a real DNS server behind
# it: the time from the agent's start until the DNS server answers the new
# address, beside the wall time of that update, and the wall time of one
# update against the service with no DNS server behind it. Prints a Markdown
# table and keeps it in bench/out/results-dns.md.
#
#   bench/dns.sh                  # 21 runs of each
#   BENCH_RUNS=51 bench/dns.sh
#
# Needs cmake, g++, gcc, and named, dig and nsupdate
# (apt-get install -y bind9 bind9-dnsutils).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
runs=${BENCH_RUNS:-21}
out="$root/bench/out"
jobs=$(nproc 2>/dev/null || echo 2)
user=bench
password=bench-secret
zone=dyn.example.test
hostname=home.$zone
PATH=$PATH:/usr/sbin:/sbin

die() {
    echo "bench: FAILED: $*" >&2
    exit 1
}

for tool in named dig nsupdate tsig-keygen; do
    command -v "$tool" >/dev/null || die "$tool is missing (apt-get install -y bind9 bind9-dnsutils)"
done
command -v cc >/dev/null || die "a C compiler is missing (apt-get install -y gcc)"
[ "$runs" -ge 5 ] || die "BENCH_RUNS must be at least 5"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-bench-dns.XXXXXX")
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

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# min, median and max of the microseconds on standard input, in milliseconds.
spread() {
    local values
    values=$(cat)
    local lo mid hi
    lo=$(sort -g <<<"$values" | head -n 1)
    mid=$(median <<<"$values")
    hi=$(sort -g <<<"$values" | tail -n 1)
    awk -v lo="$lo" -v mid="$mid" -v hi="$hi" 'BEGIN { printf "%.2f ms | %.2f ms | %.2f ms", mid / 1000, lo / 1000, hi / 1000 }'
}

wait_for() { # file pattern what
    local i
    for ((i = 0; i < 500; i++)); do
        grep -q -e "$2" "$1" 2>/dev/null && return 0
        sleep 0.01
    done
    die "$3 did not start: $(tail -n 5 "$1")"
}

# start_service ARGS...: the service on $port (0 at first: sets port).
start_service() {
    : >"$tmp/service.out"
    "$build/tools/zemoral-service" --port "${port:-0}" --user "$user" --password "$password" "$@" \
        >"$tmp/service.out" 2>"$tmp/service.err" &
    svc_pid=$!
    wait_for "$tmp/service.out" '^listening on' zemoral-service
    local first
    first=$(head -n 1 "$tmp/service.out")
    port=${first##*:}
}
stop_service() {
    kill "$svc_pid"
    wait "$svc_pid" || die "zemoral-service ended with exit code $?"
    svc_pid=
}

# ---- build and start --------------------------------------------------------------

unset MAKELEVEL MAKEFLAGS MFLAGS
echo "bench: building in $build" >&2
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT=0 >/dev/null
fi
cmake --build "$build" -j"$jobs" --target zemoral-service >/dev/null
cc -O2 -o "$build/dnswait" "$root/bench/dnswait.c"

sh "$root/tools/dns-server.sh" "$tmp/dns" 0 "$zone" >"$tmp/dns.out" 2>"$tmp/dns.log" &
dns_pid=$!
wait_for "$tmp/dns.log" ' running$' named
dns_port=$(sed -n 's/^port //p' "$tmp/dns.out")
port=
start_service --dns "$dns_port" --key "$tmp/dns/update.key"

cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT="$port" >/dev/null
cmake --build "$build" -j"$jobs" --target zemoral >/dev/null
agent="$build/zemoral"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")

# Two directories with two addresses, taken in turn: every run is a change.
addresses=(192.0.2.7 192.0.2.8)
for i in 0 1; do
    mkdir -p "$tmp/run$i"
    printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: %s\nMYIP: %s\nPERIOD: 0\nVERBOSE: 0\n' \
        "$user" "$password" "$hostname" "${addresses[$i]}" >"$tmp/run$i/ZEMORAL.INI"
    chmod 600 "$tmp/run$i/ZEMORAL.INI"
done

# measure DNS-PORT COUNT: COUNT runs, the two times of each appended to files.
measure() {
    local i n=$(($2 + 3))
    : >"$tmp/answered"
    : >"$tmp/exited"
    for ((i = 0; i < n; i++)); do
        local which=$((i % 2)) result
        result=$("$build/dnswait" "$1" "$hostname" "${addresses[$which]}" "$tmp/run$which" "$agent") ||
            die "run $i: no answer"
        set -- "$1" "$2" $result
        [ "$5" -eq 0 ] || die "run $i: the agent ended with exit code $5"
        [ "$i" -lt 3 ] && continue # warm-up
        echo "$3" >>"$tmp/answered"
        echo "$4" >>"$tmp/exited"
    done
}

measure "$dns_port" "$runs"
with_dns_answer=$(spread <"$tmp/answered")
with_dns_exit=$(spread <"$tmp/exited")
served=$(grep -c -- ' -> 200$' "$tmp/service.out" || true)
[ "$served" -eq $((runs + 3)) ] || die "the service answered $served updates 200, expected $((runs + 3))"
# Every run changed the record, so each was a "good": the last address holds.
last=$(dig +short -p "$dns_port" @127.0.0.1 "$hostname" A)
[ "$last" = "${addresses[$(((runs + 2) % 2))]}" ] || die "the DNS server answers $last at the end"

stop_service
start_service
measure - "$runs"
plain_exit=$(spread <"$tmp/exited")
stop_service

mkdir -p "$out"
{
    echo "Figures of one run ($runs runs each after 3 warm-ups; $(nproc) cores; $build_type;"
    echo "$(named -v))"
    echo
    echo "| One update of the agent (PERIOD 0, VERBOSE 0) | Median | Min | Max |"
    echo "|---|---|---|---|"
    echo "| start to the DNS server answering the new address | $with_dns_answer |"
    echo "| start to exit, the DNS server behind the service | $with_dns_exit |"
    echo "| start to exit, no DNS server behind the service | $plain_exit |"
} | tee "$out/results-dns.md"

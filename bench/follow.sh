#!/usr/bin/env bash
# Address following, in a network namespace of the script's own (unshare -rn,
# no root needed where the kernel allows it): the time from an address added
# on an interface to the agent's update arriving at the local service, for
# IPv4, and for IPv6 both from the end of the duplicate check and with nodad;
# the time from a gateway's announcement of a new address (bench/gateway.c,
# in a second namespace) to the update with it; then one address check
# exchange's wall time and bytes. Prints a Markdown
# table and keeps it in bench/out/results-follow.md.
#
#   bench/follow.sh               # 21 runs of each
#   BENCH_RUNS=51 bench/follow.sh
#
# Needs cmake, g++, gcc, ip (iproute2), unshare and nsenter (util-linux) and GNU date.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build-bench}
runs=${BENCH_RUNS:-21}
# Inside the namespace every port is the script's own.
port=${BENCH_PORT:-8080}
check_port=$((port + 1))
out="$root/bench/out"
user=bench
password=bench-secret
PATH=$PATH:/usr/sbin:/sbin

die() {
    echo "bench: FAILED: $*" >&2
    exit 1
}

if [ "${ZEMORAL_BENCH_INSIDE:-}" != 1 ]; then
    for tool in ip unshare nsenter cmake cc; do
        command -v "$tool" >/dev/null || die "$tool is missing (apt-get install -y iproute2 util-linux cmake)"
    done
    [ "$runs" -ge 5 ] || die "BENCH_RUNS must be at least 5"
    why=$(unshare -rn true 2>&1) || die "the kernel refuses a network namespace of the script's own: $why"
    unset MAKELEVEL MAKEFLAGS MFLAGS
    echo "bench: building in $build" >&2
    cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DZEMORAL_UPDATE_HOST=127.0.0.1 \
        -DZEMORAL_HTTP_PORT="$port" >/dev/null
    cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target zemoral zemoral-service >/dev/null
    cc -O2 -o "$build/bench-gateway" "$root/bench/gateway.c"
    ZEMORAL_BENCH_INSIDE=1 exec unshare -rn bash "$0" "$@"
fi

# ---- inside the namespace ----------------------------------------------------------

agent="$build/zemoral"
service="$build/tools/zemoral-service"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-bench-follow.XXXXXX")
pids=()
agent_pid=
cleanup() {
    [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    [ -n "${BENCH_KEEP:-}" ] && echo "bench: kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# median, min and max of the seconds on standard input, in milliseconds.
spread() {
    local values lo mid hi
    values=$(cat)
    lo=$(sort -g <<<"$values" | head -n 1)
    mid=$(median <<<"$values")
    hi=$(sort -g <<<"$values" | tail -n 1)
    awk -v lo="$lo" -v mid="$mid" -v hi="$hi" \
        'BEGIN { printf "%.1f ms | %.1f ms | %.1f ms", mid * 1000, lo * 1000, hi * 1000 }'
}

# wait_for FILE PATTERN WHAT: a bounded poll (10 s).
wait_for() {
    local i
    for ((i = 0; i < 1000; i++)); do
        grep -q -e "$2" "$1" 2>/dev/null && return 0
        sleep 0.01
    done
    die "$3 did not come: $(tail -n 5 "$1" 2>/dev/null)"
}
lines_of() { # FILE PATTERN
    grep -c -e "$2" "$1" 2>/dev/null || true
}

ip link set lo up
ip link add v0 type veth peer name v1
ip link set v0 up
ip link set v1 up
# A default route through v0 that stands without a public address on it, so
# that the address alone makes the change: the link-local one keeps IPv4 on
# v0 (its last address gone, the kernel would drop its routes too).
ip addr add 169.254.7.7/16 dev v0 scope link
ip route add default dev v0
ip -6 route add default dev v0

# The service's lines, each stamped with the clock as it arrives (the
# service prints its line right after sending its reply).
stamped="$tmp/service.stamped"
mkfifo "$tmp/service.fifo"
"$service" --port "$port" --user "$user" --password "$password" >"$tmp/service.fifo" &
pids+=($!)
{ while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done <"$tmp/service.fifo" >"$stamped"; } &
pids+=($!)
wait_for "$stamped" ' listening on ' zemoral-service

# run_follow NAME TIMES FAMILY ADDRESS [nodad]: one run of a new periodic
# agent that finds no address at first; the seconds from the address added
# (or the end of its duplicate check) to its update's arrival, appended to
# TIMES. A new agent each time, so that its updates are never held back by
# the limit on updates for changes.
run_follow() {
    local name=$1 times=$2 family=$3 address=$4 nodad=${5:-} dir="$tmp/$1" before mon_pid= start arrived
    rm -rf "$dir"
    mkdir -p "$dir"
    printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: home\nPERIOD: 1\nVERBOSE: 1\nDETECT%s: interface\n' \
        "$user" "$password" "$family" >"$dir/ZEMORAL.INI"
    chmod 600 "$dir/ZEMORAL.INI"
    before=$(wc -l <"$stamped")
    (cd "$dir" && exec "$agent" >/dev/null 2>"$dir/stderr") &
    agent_pid=$!
    # It has looked once and found nothing: from here on it waits for the kernel.
    wait_for "$dir/ZEMORAL.LOG" '\*\*\* ERROR - No ' "the agent's first look"
    if [ "$family" = 6 ] && [ -z "$nodad" ]; then
        ip -ts -6 monitor address >"$dir/monitor" &
        mon_pid=$!
        sleep 0.1 # the monitor's socket is open before the change
    fi
    start=$EPOCHREALTIME
    if [ "$family" = 4 ]; then
        ip addr add "$address/24" dev v0
    else
        ip -6 addr add "$address/64" dev v0 $nodad
    fi
    local i
    for ((i = 0; i < 1000; i++)); do
        [ "$(wc -l <"$stamped")" -gt "$before" ] && break
        sleep 0.005
    done
    local got
    got=$(tail -n +"$((before + 1))" "$stamped" | head -n 1)
    [ -n "$got" ] || die "$name: no update arrived"
    case $got in
    *"myip=$address&"*" -> 200") ;;
    *) die "$name: the service saw $got" ;;
    esac
    arrived=${got%% *}
    if [ -n "$mon_pid" ]; then
        kill "$mon_pid"
        wait "$mon_pid" 2>/dev/null || true
        # The notice of the address without "tentative": its check is over.
        local done_at
        done_at=$(grep -m 1 -e " inet6 $address/64 scope global *\$" "$dir/monitor" | sed 's/^\[\([^]]*\)\].*/\1/')
        [ -n "$done_at" ] || die "$name: no end of the duplicate check in $(cat "$dir/monitor")"
        start=$(date -d "$done_at" +%s.%6N)
    fi
    kill "$agent_pid"
    wait "$agent_pid" || true
    agent_pid=
    [ ! -s "$dir/stderr" ] || die "$name: the agent wrote to standard error: $(cat "$dir/stderr")"
    if [ "$family" = 4 ]; then
        ip addr del "$address/24" dev v0
    else
        ip -6 addr del "$address/64" dev v0
    fi
    awk -v a="$arrived" -v s="$start" 'BEGIN { printf "%.6f\n", a - s }' >>"$times"
}

measure() { # KEY FAMILY ADDRESS [nodad]: runs + 2 warm-ups; the counted runs' seconds in $tmp/KEY
    local key=$1 i
    shift
    : >"$tmp/$key"
    for ((i = 0; i < runs + 2; i++)); do
        run_follow "$key-$i" "$tmp/$key.all" "$@"
    done
    tail -n +3 "$tmp/$key.all" >"$tmp/$key"
}

echo "bench: IPv4" >&2
measure v4 4 203.0.113.7
v4=$(spread <"$tmp/v4")
echo "bench: IPv6, nodad" >&2
measure v6-nodad 6 2001:db8::5 nodad
v6_nodad=$(spread <"$tmp/v6-nodad")
echo "bench: IPv6, after the duplicate check" >&2
measure v6-dad 6 2001:db8::5
v6_dad=$(spread <"$tmp/v6-dad")

# ---- the gateway's announcement ------------------------------------------------------

# The gateway in a namespace of its own (a holder process's), lan1 there and
# lan0 here, the default route through it.
echo "bench: the gateway's announcement" >&2
ip link add lan0 type veth peer name lan1
unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
holder=$!
pids+=($holder)
for ((i = 0; i < 500; i++)); do
    [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.01
done
ip link set lan1 netns "$holder"
nsenter -t "$holder" -n sh -ec 'ip link set lo up; ip addr add 192.168.77.1/24 dev lan1; ip link set lan1 up'
ip addr add 192.168.77.2/24 dev lan0
ip link set lan0 up
ip route replace default via 192.168.77.1 dev lan0
mkfifo "$tmp/gateway.in"
nsenter -t "$holder" -n "$build/bench-gateway" 198.51.100.1 <"$tmp/gateway.in" >"$tmp/gateway.out" &
pids+=($!)
exec 7>"$tmp/gateway.in"
wait_for "$tmp/gateway.out" '^ready' "the gateway"

# run_gateway NAME TIMES N: a new periodic agent that has sent the gateway's
# address; the seconds from the announcement of 203.0.113.N to its update's
# arrival, appended to TIMES.
run_gateway() {
    local name=$1 times=$2 address=203.0.113.$3 dir="$tmp/$1" before stamps announced arrived got i
    mkdir -p "$dir"
    printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: home\nPERIOD: 1\nVERBOSE: 1\nDETECT4: gateway\n' \
        "$user" "$password" >"$dir/ZEMORAL.INI"
    chmod 600 "$dir/ZEMORAL.INI"
    echo 198.51.100.1 >&7
    before=$(wc -l <"$stamped")
    (cd "$dir" && exec "$agent" >/dev/null 2>"$dir/stderr") &
    agent_pid=$!
    for ((i = 0; i < 1000; i++)); do
        [ "$(wc -l <"$stamped")" -gt "$before" ] && break
        sleep 0.005
    done
    [ "$(wc -l <"$stamped")" -gt "$before" ] || die "$name: the first update did not come"
    before=$(wc -l <"$stamped")
    stamps=$(wc -l <"$tmp/gateway.out")
    echo "$address" >&7
    for ((i = 0; i < 1000; i++)); do
        [ "$(wc -l <"$stamped")" -gt "$before" ] && break
        sleep 0.005
    done
    got=$(tail -n +"$((before + 1))" "$stamped" | head -n 1)
    case $got in
    *"myip=$address&"*" -> 200") ;;
    *) die "$name: the service saw '$got'" ;;
    esac
    arrived=${got%% *}
    announced=$(tail -n +"$((stamps + 1))" "$tmp/gateway.out" | head -n 1)
    kill "$agent_pid"
    wait "$agent_pid" || true
    agent_pid=
    [ ! -s "$dir/stderr" ] || die "$name: the agent wrote to standard error: $(cat "$dir/stderr")"
    awk -v a="$arrived" -v s="$announced" 'BEGIN { printf "%.6f\n", a - s }' >>"$times"
}

: >"$tmp/gateway.all"
for ((i = 0; i < runs + 2; i++)); do
    run_gateway "gateway-$i" "$tmp/gateway.all" $((10 + i % 200))
done
tail -n +3 "$tmp/gateway.all" >"$tmp/gateway"
gateway_time=$(spread <"$tmp/gateway")
exec 7>&-

# ---- one check exchange ------------------------------------------------------------

# A single-mode agent whose check service answers no address: the check is
# all it does, then it ends with 8. Its log (VERBOSE 1) holds the request and
# reply lines as sent and received.
"$service" --check --port "$check_port" --answer none >"$tmp/check.out" 2>&1 &
pids+=($!)
wait_for "$tmp/check.out" '^listening on' "the check service"
check_dir="$tmp/check"
mkdir -p "$check_dir"
printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: home\nPERIOD: 0\nVERBOSE: 1\nDETECT4: http://127.0.0.1:%s/\n' \
    "$user" "$password" "$check_port" >"$check_dir/ZEMORAL.INI"
chmod 600 "$check_dir/ZEMORAL.INI"
: >"$tmp/check-times"
for ((i = 0; i < runs + 2; i++)); do
    rm -f "$check_dir/ZEMORAL.LOG"
    t0=$EPOCHREALTIME
    code=0
    (cd "$check_dir" && exec "$agent" >/dev/null) || code=$?
    t1=$EPOCHREALTIME
    [ "$code" -eq 8 ] || die "the check run ended with exit code $code"
    [ "$i" -lt 2 ] || awk -v a="$t1" -v s="$t0" 'BEGIN { printf "%.6f\n", a - s }' >>"$tmp/check-times"
done
check_time=$(spread <"$tmp/check-times")
[ "$(lines_of "$tmp/check.out" '^GET / -> 200$')" -eq $((runs + 2)) ] || die "the check service missed a request"
# Each line as sent or received, its CR LF included; the body by its length.
read -r request_bytes reply_bytes < <(awk '
    { sub(/^[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]+ [0-9]+ /, "") }
    /^C(REQ|HDR)> / { req += length($0) - 6 + 2 }
    /^S(RSP|HDR)> / { rep += length($0) - 6 + 2 }
    /^SHDR> Content-Length: / { body = $3 }
    END { print req, rep + body }' "$check_dir/ZEMORAL.LOG")

served=$(lines_of "$stamped" ' -> 200$')
[ "$served" -eq $((5 * (runs + 2))) ] || die "the service answered $served updates 200, expected $((5 * (runs + 2)))"

mkdir -p "$out"
{
    echo "Figures of one run ($runs runs each after 2 warm-ups; $(nproc) cores; $build_type; $(uname -r))"
    echo
    echo "| From the address added to its update's arrival (PERIOD 1) | Median | Min | Max |"
    echo "|---|---|---|---|"
    echo "| IPv4 | $v4 |"
    echo "| IPv6, added with nodad | $v6_nodad |"
    echo "| IPv6, from the end of its duplicate check | $v6_dad |"
    echo "| IPv4 from the gateway, from its announcement (DETECT4 gateway) | $gateway_time |"
    echo
    echo "| One address check (PERIOD 0, the check alone, exit 8) | Median | Min | Max |"
    echo "|---|---|---|---|"
    echo "| wall time of the run | $check_time |"
    echo
    echo "Bytes of the check exchange: request $request_bytes, reply $reply_bytes."
} | tee "$out/results-follow.md"

#!/usr/bin/env bash
# Benchmark of the TLS build: one single update over HTTPS against the local
# update service on loopback, side by side with curl sending the same request
# over HTTPS with the same authority file, and the plain build's update over
# HTTP beside curl over HTTP. Wall time (hyperfine -N when present, else the
# shell's clock) and peak memory (GNU time), medians; prints a Markdown table
# and keeps it in bench/out/results-tls.md.
#
#   bench/run-tls.sh              # 21 runs of each
#   BENCH_RUNS=31 bench/run-tls.sh
#
# Needs cmake, g++, libssl-dev, openssl, curl and GNU time (/usr/bin/time).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-21}
out="$root/bench/out"
jobs=$(nproc 2>/dev/null || echo 2)
user=bench
password=bench-secret
target="/dyn/dyndns.php?hostname=home.example.org&myip=192.0.2.7&backmx=NO&wildcard=OFF"

die() {
    echo "bench: FAILED: $*" >&2
    exit 1
}
command -v curl >/dev/null || die "curl is missing (apt-get install -y curl)"
command -v openssl >/dev/null || die "openssl is missing (apt-get install -y openssl)"
[ -x /usr/bin/time ] || die "GNU time is missing (apt-get install -y time)"
[ "$runs" -ge 20 ] || die "BENCH_RUNS must be at least 20"
have_hyperfine=0
command -v hyperfine >/dev/null && have_hyperfine=1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-bench-tls.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

us_of() {
    local t=${1/,/.}
    echo $((10#${t%.*} * 1000000 + 10#${t#*.}))
}
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
wait_lines() { # file n
    local i
    for ((i = 0; i < 1000; i++)); do
        [ "$(wc -l <"$1")" -ge "$2" ] && return 0
        sleep 0.01
    done
    die "$1 has fewer than $2 lines"
}

# ---- certificates, builds, services ----------------------------------------------

unset MAKELEVEL MAKEFLAGS MFLAGS
certs="$root/build-bench-tls/bench-certs"
sh "$root/tests/tls/make_certs.sh" "$certs" >/dev/null
# build_for NAME PORT TLS: the agent and the service in build-bench(-tls).
build_for() {
    local dir="$root/$1"
    cmake -S "$root" -B "$dir" -DBUILD_TESTING=OFF -DZEMORAL_UPDATE_HOST=127.0.0.1 -DZEMORAL_HTTP_PORT="$2" \
        -DZEMORAL_TLS="$3" -DZEMORAL_CA_FILE="$([ "$3" = ON ] && echo "$certs/ca.pem")" >/dev/null
    cmake --build "$dir" -j"$jobs" --target "${4:-zemoral}" >/dev/null
}
# start SERVICE-ARGS...: sets port
start() {
    local log="$tmp/service.$((${#pids[@]}))"
    : >"$log"
    "$@" --user "$user" --password "$password" >"$log" 2>&1 &
    pids+=($!)
    wait_lines "$log" 1
    port=$(head -n 1 "$log" | sed -n 's/^listening on 127.0.0.1://p')
    [ -n "$port" ] || die "the service did not start: $(cat "$log")"
}
echo "bench: building in build-bench/ and build-bench-tls/" >&2
build_for build-bench 0 OFF zemoral-service
build_for build-bench-tls 0 ON zemoral-service
start "$root/build-bench/tools/zemoral-service" --port 0
plain_port=$port
start "$root/build-bench-tls/tools/zemoral-service" --port 0 --tls "$certs/server.pem" "$certs/server.key"
tls_port=$port
build_for build-bench "$plain_port" OFF
build_for build-bench-tls "$tls_port" ON
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$root/build-bench-tls/CMakeCache.txt")

dir="$tmp/single"
mkdir -p "$dir"
printf 'USERID: %s\nPASSWORD: %s\nHOSTNAME: home.example.org\nMYIP: 192.0.2.7\nPERIOD: 0\nVERBOSE: 0\n' \
    "$user" "$password" >"$dir/ZEMORAL.INI"

# curl with the agent's request (see bench/run.sh), over http or https.
curl_line() { # scheme port
    local extra=""
    [ "$1" = https ] && extra=" --cacert '$certs/ca.pem'"
    echo "curl -q -s -o /dev/null --http1.0$extra -u '$user:$password' -H 'Host: 127.0.0.1'" \
        "-H 'User-Agent: Norvexa - Device Tavelmore - 12.0' -H 'Accept: */*'" \
        "-H 'Accept-Language: en-us,en;q=0.5' -H 'Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7'" \
        "-H 'Connection: keep-alive' '$1://127.0.0.1:$2$target'"
}
# The TLS floor sends the agent's request byte for byte over a verified session.
floor="$root/build-bench-tls/floor-tls"
cc -O2 -o "$floor" "$root/bench/floor-tls.c" -lssl -lcrypto || die "the TLS floor does not build"
printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Norvexa - Device Tavelmore - 12.0\r\nAccept: */*\r\nAccept-Language: en-us,en;q=0.5\r\nAccept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\nConnection: keep-alive\r\nAuthorization: Basic %s\r\n\r\n' \
    "$target" "$(printf '%s:%s' "$user" "$password" | base64 -w0)" >"$tmp/request"

names=(zemoral-http curl-http zemoral-https curl-https floor-https)
cmds=("$root/build-bench/zemoral" "$(curl_line http "$plain_port")"
    "$root/build-bench-tls/zemoral" "$(curl_line https "$tls_port")"
    "$floor $tls_port $certs/ca.pem $tmp/request")

# Each must make the update that the service expects before anything is timed.
for i in 0 1 2 3 4; do
    (cd "$dir" && eval "${cmds[$i]}") >/dev/null || die "${names[$i]} failed"
done
wait_lines "$tmp/service.0" 3
wait_lines "$tmp/service.1" 4
for log in "$tmp/service.0" "$tmp/service.1"; do
    [ "$(grep -c -F "GET $target -> 200" "$log")" -ge 2 ] || die "unexpected requests: $(cat "$log")"
done

# ---- wall time and peak memory ---------------------------------------------------------

echo "bench: wall time and peak memory, $runs runs each" >&2
declare -A wall rss
if [ "$have_hyperfine" -eq 1 ]; then
    args=()
    for i in 0 1 2 3 4; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
    (cd "$dir" && hyperfine -N --style none --warmup 3 --runs "$runs" --export-csv "$tmp/wall.csv" "${args[@]}") \
        >"$tmp/hyperfine.txt" 2>&1 || die "hyperfine failed: $(cat "$tmp/hyperfine.txt")"
    wall_tool="hyperfine -N, median of $runs after 3 warm-ups"
    for n in "${names[@]}"; do
        wall[$n]=$(awk -F, -v n="$n" '$1 == n { printf "%.2f", $4 * 1000 }' "$tmp/wall.csv")
    done
else
    wall_tool="shell clock, median of $runs"
    for i in 0 1 2 3 4; do
        wall[${names[$i]}]=$(for ((r = 0; r < runs; r++)); do
            t0=$(us_of "$EPOCHREALTIME")
            (cd "$dir" && eval "${cmds[$i]}") >/dev/null
            echo $(($(us_of "$EPOCHREALTIME") - t0))
        done | median | awk '{ printf "%.2f", $1 / 1000 }')
    done
fi
for i in 0 1 2 3 4; do
    rss[${names[$i]}]=$(for ((r = 0; r < runs; r++)); do
        (cd "$dir" && eval "/usr/bin/time -f %M -o '$tmp/rss' ${cmds[$i]}") >/dev/null || die "${names[$i]} failed"
        tail -n 1 "$tmp/rss"
    done | median)
done
for log in "$tmp/service.0" "$tmp/service.1"; do
    total=$(($(wc -l <"$log") - 1))
    good=$(grep -c -F -- "-> 200" "$log" || true)
    [ "$good" -eq "$total" ] || die "$((total - good)) of $total requests were not answered with 200"
done

# ---- the table --------------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
met() { awk -v v="$1" -v lim="$2" 'BEGIN { print (v <= lim ? "yes" : "**no**") }'; }
model=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)
openssl_version=$(openssl version | cut -d' ' -f1-2)
curl_version=$(curl --version | head -n 1 | cut -d' ' -f1-2)
mkdir -p "$out"
{
    echo "Machine: $model, $(nproc) cores, Linux $(uname -r); $curl_version; $openssl_version; agent built $build_type."
    echo
    echo "| One update | zemoral | curl | zemoral / curl | Target | Met |"
    echo "|---|---|---|---|---|---|"
    w=$(ratio "${wall[zemoral-https]}" "${wall[curl-https]}")
    m=$(ratio "${rss[zemoral-https]}" "${rss[curl-https]}")
    echo "| HTTPS, wall time ($wall_tool) | ${wall[zemoral-https]} ms | ${wall[curl-https]} ms | $w | at most 0.6 | $(met "$w" 0.6) |"
    echo "| HTTPS, peak RSS (GNU time, median of $runs) | ${rss[zemoral-https]} KiB | ${rss[curl-https]} KiB | $m | at most 0.6 | $(met "$m" 0.6) |"
    echo "| HTTPS, the TLS floor (bench/floor-tls.c): wall time, peak RSS | ${wall[floor-https]} ms, ${rss[floor-https]} KiB | | floor / curl: $(ratio "${wall[floor-https]}" "${wall[curl-https]}"), zemoral / floor: $(ratio "${wall[zemoral-https]}" "${wall[floor-https]}") | | |"
    w=$(ratio "${wall[zemoral-http]}" "${wall[curl-http]}")
    m=$(ratio "${rss[zemoral-http]}" "${rss[curl-http]}")
    echo "| HTTP (plain build), wall time | ${wall[zemoral-http]} ms | ${wall[curl-http]} ms | $w | at most 0.5 | $(met "$w" 0.5) |"
    echo "| HTTP (plain build), peak RSS | ${rss[zemoral-http]} KiB | ${rss[curl-http]} KiB | $m | at most 0.33 | $(met "$m" 0.3334) |"
    echo "| Binary size, stripped: plain / TLS | $(strip -o "$tmp/p" "$root/build-bench/zemoral" && stat -c %s "$tmp/p") / $(strip -o "$tmp/t" "$root/build-bench-tls/zemoral" && stat -c %s "$tmp/t") bytes | | | | |"
} | tee "$out/results-tls.md"

#!/usr/bin/env bash
# Builds the fuzz targets in a clang build directory of their own and runs
# each one for a bounded time, all six at once. Exits non-zero when a target
# crashes (or breaks one of its checks); the input that did it is kept in
# <build>/fuzz/artifacts/.
#
#   fuzz/run.sh [seconds per target, default 30]
#   FUZZ_BUILD_DIR=...  the build directory (default: build-fuzz in the tree)
#   FUZZ_ARGS=...       more libFuzzer options, e.g. "-workers=2 -jobs=2"
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(fuzz_config fuzz_reply fuzz_dump fuzz_verdict fuzz_detect fuzz_gateway)

command -v clang++ >/dev/null || { echo "fuzz/run.sh: clang++ is needed" >&2; exit 2; }
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DZEMORAL_FUZZ=ON -DZEMORAL_SANITIZE=address >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

out="$build/fuzz"
mkdir -p "$out/artifacts"
# A chunk size or Content-Length is allocated as asked up to the reply's 1 MiB
# cap; the limits leave room to spare.
limits="-rss_limit_mb=4096 -malloc_limit_mb=4096 -timeout=10"
pids=()
for t in "${targets[@]}"; do
  work="$out/corpus-$t"          # what the runs learn; the seeds stay as they are
  mkdir -p "$work"
  # shellcheck disable=SC2086
  timeout --kill-after=10 $((seconds + 120)) "$out/$t" -max_total_time="$seconds" $limits \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" ${FUZZ_ARGS:-} \
    "$work" "$root/fuzz/corpus/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "$t: ok  $(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$t.log" | tail -1)"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$out/$t.log" | sed 's/^/    /'
  else
    status=1
    echo "$t: FAILED (see $out/$t.log)"
    grep -E -A20 'fuzz check failed|ERROR: (AddressSanitizer|libFuzzer)|runtime error' "$out/$t.log" | head -40
    ls "$out/artifacts/$t-"* 2>/dev/null | sed 's/^/    input: /'
  fi
done
exit $status

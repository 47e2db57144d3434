#!/usr/bin/env bash
# Checks the watchdog model exhaustively with SPIN: at the real 30-second
# time-out without the exchange's bound, then with the bound at a scale that
# SPIN covers in seconds; then proves that the checker finds violation (b)
# in the order of the earlier code, and the violations that broken waits, a
# broken end of an exchange and a console under the log lock cause, so that
# the model cannot silently stop checking.
# Prints each run's state count.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# run NAME EXPECT FLAGS...: EXPECT is "clean" or the text of the assertion
# that must be violated.
run() {
  local name="$1" expect="$2"
  shift 2
  cp "$here/watchdog.pml" .
  spin -a "$@" watchdog.pml >/dev/null
  gcc -O2 -w -DSAFETY -DCOLLAPSE -DMEMLIM=2048 -o pan pan.c
  local out
  out="$(./pan -m2000000 2>&1 || true)"
  local states errors
  states="$(sed -n 's/^ *\([0-9]*\) states, stored.*/\1/p' <<<"$out")"
  errors="$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' <<<"$out")"
  if grep -q "out of memory\|max search depth too small" <<<"$out"; then
    echo "$name: search incomplete"; echo "$out"; return 1
  fi
  if [ "$expect" = clean ]; then
    if [ "$errors" != 0 ]; then
      echo "$name: $errors error(s)"; echo "$out"
      spin -t -p -g "$@" watchdog.pml | tail -80 || true
      return 1
    fi
    echo "$name: $states states, no violation"
  else
    if [ "$errors" = 0 ] || ! grep -qF "assertion violated $expect" <<<"$out"; then
      echo "$name: the checker did not find the violation it must find"; echo "$out"; return 1
    fi
    echo "$name: violation found as it must be ($states states)"
  fi
}

run "30-second time-out" clean -DNO_BOUND
run "exchange bound (time-out 4, bound 10)" clean -DTIMEOUT=4 -DEXCHANGE=10
run "earlier order, property (b)" "((cancel_owner[s]==id)" -DTODAY -DONLY_B
run "a start that does not wake the waiting thread, property (a)" " !(((((running&&(pending!=255))&&hung)" \
  -DFORGET_WAKE -DONLY_A -DNO_BOUND
run "a second's pause in place of the wait, property (e)" "owed (at" -DTICK_IDLE -DONLY_E -DNO_BOUND
run "a wake-up left pending, property (e)" "(owed|| !(running))" -DWAKE_ALWAYS -DONLY_E -DNO_BOUND
run "the countdown read before the lock, property (a)" " !(((((running&&(pending!=255))&&hung)" \
  -DLOOK_UNLOCKED -DONLY_A -DNO_BOUND
run "an end that keeps the exchange's seconds, property (f)" "(idle_seconds<=1)" -DEND_KEEPS -DONLY_F -DNO_BOUND
run "the console written under the log lock, property (g)" " !(handler_active)" -DCONSOLE_UNDER_LOG -DONLY_G -DNO_BOUND

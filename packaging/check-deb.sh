#!/usr/bin/env bash
# Checks a built package: lintian; an install into a scratch root with its
# dependencies checked against this machine's; the files it installs; the
# unit's sandbox rating; one update by the installed agent against the local
# update service; the removal. The agent must be built for 127.0.0.1:PORT.
#
#   packaging/check-deb.sh PACKAGE.deb ZEMORAL-SERVICE PORT
set -euo pipefail
deb=$(realpath "$1")
service=$(realpath "$2")
port=$3

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-deb.XXXXXX")
svc_pid=
cleanup() {
    if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "check-deb: FAILED: $*" >&2; exit 1; }

# Errors and warnings fail; the info tags are explained in the README.
lintian --fail-on error,warning "$deb" >"$tmp/lintian.txt" 2>&1 || { cat "$tmp/lintian.txt"; fail "lintian"; }
grep -v 'running with root privileges' "$tmp/lintian.txt" || true

# The scratch root knows only the packages that the package depends on, as
# this machine has them installed, so dpkg checks the Depends line for real.
root=$tmp/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates"
: >"$admin/status"
for name in $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[,|]/ /g'); do
    dpkg-query -s "$name" >>"$admin/status" 2>/dev/null || continue
    echo >>"$admin/status"
    : >"$admin/info/$(dpkg-query -W -f='${binary:Package}' "$name").list"
done
dpkg --root="$root" --log=/dev/null -i "$deb" >/dev/null || fail "dpkg -i"

expected='/etc/logrotate.d/zemoral
/lib/systemd/system/zemoral.service
/usr/sbin/zemoral
/usr/share/doc/zemoral/README.Debian
/usr/share/doc/zemoral/ZEMORAL.INI.example
/usr/share/doc/zemoral/changelog.gz
/usr/share/doc/zemoral/copyright
/usr/share/man/man8/zemoral.8.gz'
files=$(dpkg --root="$root" -L zemoral | while read -r f; do [ -d "$root$f" ] || echo "$f"; done | sort)
[ "$files" = "$expected" ] || fail "dpkg -L lists"$'\n'"$files"
conffiles=$(dpkg-query --admindir="$admin" -W -f='${Conffiles}' zemoral | awk '{print $1}')
[ "$conffiles" = /etc/logrotate.d/zemoral ] || fail "conffiles: $conffiles"
readelf -S "$root/usr/sbin/zemoral" | grep -q '\.symtab' && fail "the agent is not stripped"
grep -qx 'ExecStart=/usr/sbin/zemoral' "$root/lib/systemd/system/zemoral.service" || fail "ExecStart"
zcat "$root/usr/share/man/man8/zemoral.8.gz" | grep -q '^\.I /usr/share/doc/zemoral/ZEMORAL.INI.example$' \
    || fail "the man page names another doc directory"
zcat "$root/usr/share/man/man8/zemoral.8.gz" | grep -q '@' && fail "the man page holds an unfilled @NAME@"

# Exposure 1.1 or lower (the threshold counts in tenths).
if systemd-analyze security --help 2>/dev/null | grep -q -- --offline; then
    systemd-analyze security --offline=true --root="$root" --threshold=11 zemoral.service >"$tmp/security.txt" 2>&1 \
        || { cat "$tmp/security.txt"; fail "systemd-analyze security rates the unit above 1.1"; }
    grep 'Overall exposure' "$tmp/security.txt"
else
    fail "systemd-analyze security --offline is not available"
fi

# A start that keeps failing must hit the start limit, or the unit restarts
# forever without ever showing as failed: the limit's window has to span
# StartLimitBurst starts RestartSec apart and the refused one after them.
# systemd's defaults (5 in 10 s) never trip with a restart a minute apart.
seconds() { case $1 in *min) echo $(( ${1%min} * 60 ));; *s) echo "${1%s}";; *) echo "$1";; esac; }
unit_value() { sed -n "s/^$1=//p" "$root/lib/systemd/system/zemoral.service" | tail -1; }
restart=$(seconds "$(unit_value RestartSec)")
window=$(seconds "$(unit_value StartLimitIntervalSec)")
burst=$(unit_value StartLimitBurst)
[ -n "$window" ] && [ -n "$burst" ] && [ "$window" -gt $(( burst * restart )) ] \
    || fail "the unit never reaches its start limit (RestartSec=$restart, StartLimitIntervalSec=${window:-10}, StartLimitBurst=${burst:-5})"

# After exit code 6 the service has refused the update until the
# configuration is mended: the unit must show it as failed and never start
# the agent again into the same refusal.
case " $(unit_value RestartPreventExitStatus) " in *" 6 "*) ;; *) fail "the unit restarts after exit code 6";; esac
case " $(unit_value SuccessExitStatus) " in *" 6 "*) fail "the unit counts exit code 6 as a success";; esac

# One update by the installed agent.
"$service" --port "$port" --user deb --password 'deb secret' --count 1 >"$tmp/service.txt" &
svc_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$tmp/service.txt" && break; sleep 0.05; done
grep -q '^listening' "$tmp/service.txt" || fail "zemoral-service does not listen on $port"
mkdir "$tmp/run"
printf 'USERID: deb\nPASSWORD: deb secret\nHOSTNAME: deb.example.org\nPERIOD: 0\nVERBOSE: 1\n' >"$tmp/run/ZEMORAL.INI"
(cd "$tmp/run" && timeout 20 "$root/usr/sbin/zemoral" >/dev/null) || fail "the installed agent exited with $?"
wait "$svc_pid"; svc_pid=
grep -q -- '-> 200$' "$tmp/service.txt" || fail "the service answered: $(cat "$tmp/service.txt")"
grep -q 'SRSP> HTTP/1.0 200 OK' "$tmp/run/ZEMORAL.LOG" || fail "the log lacks the service's answer"

dpkg --root="$root" --log=/dev/null --purge zemoral >/dev/null || fail "dpkg --purge"
left=$(cd "$root" && find . -path ./var -prune -o ! -type d -print)
[ -z "$left" ] || fail "left after the removal: $left"
echo "check-deb: OK: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"

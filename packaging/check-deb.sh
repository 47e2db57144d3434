#!/usr/bin/env bash
# Checks a built package: lintian; an install into a scratch root with its
# dependencies checked against this machine's; the files it installs and its
# conffiles; both units verified and rated by systemd-analyze; one update
# over HTTPS by the installed agent against nginx with a test authority; the
# purge. Then, under this machine's systemd booted in namespaces of its own
# (packaging/systemd-box.sh): the units skipped without a configuration,
# started with one against the local update service, an instance of the
# template beside them, and a purge that leaves nothing. The agents find
# their services on 127.0.0.1:PORT through SERVICE.
#
#   packaging/check-deb.sh PACKAGE.deb ZEMORAL-SERVICE PORT
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
service=$(realpath "$2")
port=$3
box_script=$here/systemd-box.sh

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-deb.XXXXXX")
nginx_pid=
box=
cleanup() {
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    if [ -n "$box" ]; then "$box_script" stop "$box" >/dev/null 2>&1 || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "check-deb: FAILED: $*" >&2; exit 1; }
step() { echo "check-deb: $*"; }

# Errors and warnings fail; the info tags are explained in docs/DEVELOPING.md.
lintian --fail-on error,warning "$deb" >"$tmp/lintian.txt" 2>&1 || { cat "$tmp/lintian.txt"; fail "lintian"; }
grep -v 'running with root privileges' "$tmp/lintian.txt" || true

# ---- a scratch root -------------------------------------------------------------

# The scratch root knows only the packages that the package depends on, as
# this machine has them installed, so dpkg checks the Depends line for real.
# It has no shell: the maintainer scripts run outside it, with DPKG_ROOT set.
root=$tmp/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates"
: >"$admin/status"
for name in $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[,|]/ /g'); do
    dpkg-query -s "$name" >>"$admin/status" 2>/dev/null || continue
    echo >>"$admin/status"
    : >"$admin/info/$(dpkg-query -W -f='${binary:Package}' "$name").list"
done
scratch_dpkg() {
    dpkg --root="$root" --log=/dev/null --force-script-chrootless "$@" >"$tmp/scratch-dpkg.txt" 2>&1 \
        || { cat "$tmp/scratch-dpkg.txt"; return 1; }
}
scratch_dpkg -i "$deb" || fail "dpkg -i"

expected='/etc/logrotate.d/zemoral
/lib/systemd/system/zemoral.service
/lib/systemd/system/zemoral@.service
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
readelf -d "$root/usr/sbin/zemoral" | grep -q 'NEEDED.*libssl' || fail "the packaged agent is not the TLS build"
case $(dpkg-deb -f "$deb" Depends) in *libssl3*) ;; *) fail "Depends lacks the TLS library";; esac
readelf -d "$root/usr/sbin/zemoral" | grep -q 'NEEDED.*libminiupnpc' || fail "the packaged agent is not the UPnP build"
case $(dpkg-deb -f "$deb" Depends) in *libminiupnpc*) ;; *) fail "Depends lacks the UPnP library";; esac
units=$root/lib/systemd/system
grep -qx 'ExecStart=/usr/sbin/zemoral --config %d/zemoral.ini' "$units/zemoral.service" || fail "ExecStart"
grep -qx 'ExecStart=/usr/sbin/zemoral --config %d/zemoral.ini' "$units/zemoral@.service" || fail "ExecStart of the template"
zcat "$root/usr/share/man/man8/zemoral.8.gz" | grep -q '^\.I /usr/share/doc/zemoral/ZEMORAL.INI.example$' \
    || fail "the man page names another doc directory"
zcat "$root/usr/share/man/man8/zemoral.8.gz" | grep -q '@[A-Z_]*@' && fail "the man page holds an unfilled @NAME@"

# Exposure 1.1 or lower (the threshold counts in tenths); systemd-analyze
# verify follows under systemd, where the units' surroundings are.
for unit in zemoral.service zemoral@check.service; do
    systemd-analyze security --offline=true --root="$root" --threshold=11 "$unit" >"$tmp/security.txt" 2>&1 \
        || { cat "$tmp/security.txt"; fail "systemd-analyze security rates $unit above 1.1"; }
    step "$(grep 'Overall exposure' "$tmp/security.txt" | sed 's/^→ //')"
done

# A start that keeps failing must hit the start limit, or the unit restarts
# forever without ever showing as failed: the limit's window has to span
# StartLimitBurst starts RestartSec apart and the refused one after them.
# systemd's defaults (5 in 10 s) never trip with a restart a minute apart.
# After exit code 6 the service has refused the update until the
# configuration is mended: the unit must show it as failed and never start
# the agent again into the same refusal.
seconds() { case $1 in *min) echo $(( ${1%min} * 60 ));; *s) echo "${1%s}";; *) echo "$1";; esac; }
for unit in zemoral.service zemoral@.service; do
    unit_value() { sed -n "s/^$1=//p" "$units/$unit" | tail -1; }
    restart=$(seconds "$(unit_value RestartSec)")
    window=$(seconds "$(unit_value StartLimitIntervalSec)")
    burst=$(unit_value StartLimitBurst)
    [ -n "$window" ] && [ -n "$burst" ] && [ "$window" -gt $(( burst * restart )) ] \
        || fail "$unit never reaches its start limit (RestartSec=$restart, StartLimitIntervalSec=${window:-10}, StartLimitBurst=${burst:-5})"
    case " $(unit_value RestartPreventExitStatus) " in *" 6 "*) ;; *) fail "$unit restarts after exit code 6";; esac
    case " $(unit_value SuccessExitStatus) " in *" 6 "*) fail "$unit counts exit code 6 as a success";; esac
    [ "$(unit_value Type)" = notify ] || fail "$unit is not Type=notify"
done

# ---- one update over HTTPS ------------------------------------------------------

# nginx with Basic authentication and a certificate of a test authority. The
# agent trusts the system's store; the test authority is added for this run
# only, through OpenSSL's SSL_CERT_FILE.
certs=$tmp/certs
sh "$here/../tests/tls/make_certs.sh" "$certs" >/dev/null 2>&1 || fail "the test certificates could not be made"
nginx=/usr/sbin/nginx
[ -x "$nginx" ] || fail "nginx is not installed (apt-get install -y nginx)"
web=$tmp/nginx
mkdir -p "$web/tmp"
printf 'deb:%s\n' "$(openssl passwd -apr1 'deb secret')" >"$web/htpasswd"
printf 'good 192.0.2.7\n' >"$web/good.txt"
cat >"$web/nginx.conf" <<EOF
daemon off;
master_process off;
pid $web/nginx.pid;
error_log $web/error.log;
events { worker_connections 16; }
http {
  access_log $web/access.log;
  client_body_temp_path $web/tmp; proxy_temp_path $web/tmp; fastcgi_temp_path $web/tmp;
  uwsgi_temp_path $web/tmp; scgi_temp_path $web/tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $certs/server.pem;
    ssl_certificate_key $certs/server.key;
    location = /nic/update {
      auth_basic "zemoral";
      auth_basic_user_file $web/htpasswd;
      default_type text/plain;
      alias $web/good.txt;
    }
  }
}
EOF
"$nginx" -e "$web/error.log" -p "$web" -c "$web/nginx.conf" >"$web/nginx.out" 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "nginx does not listen on $port: $(cat "$web/nginx.out" "$web/error.log")"

run_update() { # DIR [ENV...]: one update by the installed agent; sets code
    mkdir "$1"
    printf 'SERVICE: https://127.0.0.1:%s/nic/update\nUSERID: deb\nPASSWORD: deb secret\nHOSTNAME: deb.example.org\nMYIP: 192.0.2.7\nPERIOD: 0\nVERBOSE: 1\n' \
        "$port" >"$1/ZEMORAL.INI"
    code=0
    (cd "$1" && shift && env "$@" timeout 20 "$root/usr/sbin/zemoral" >/dev/null) || code=$?
}
run_update "$tmp/https" SSL_CERT_FILE="$certs/ca.pem"
[ "$code" -eq 0 ] || fail "the update over HTTPS exited with $code: $(cat "$tmp/https/ZEMORAL.LOG")"
grep -q 'Secured by TLSv1' "$tmp/https/ZEMORAL.LOG" || fail "no TLS session in the log"
grep -q 'SRSP> HTTP/1.1 200 OK' "$tmp/https/ZEMORAL.LOG" || fail "the log lacks nginx's answer"
grep -q '"GET /nic/update?hostname=deb.example.org&myip=192.0.2.7&backmx=NO&wildcard=OFF HTTP/1.0" 200 ' \
    "$web/access.log" || fail "nginx saw: $(cat "$web/access.log")"
# Without the test authority the system's store does not know it: refused
# before anything is sent.
run_update "$tmp/untrusted"
[ "$code" -eq 8 ] || fail "an update to a certificate the system does not trust exited with $code"
grep -q 'TLS handshake with "127.0.0.1" failed' "$tmp/untrusted/ZEMORAL.LOG" || fail "no refusal of the certificate"
grep -q 'CREQ>' "$tmp/untrusted/ZEMORAL.LOG" && fail "the request went to an untrusted peer"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=
step "one update over HTTPS against nginx: accepted; refused without the test authority"

# The purge removes the configurations, the state directories and the links
# that enabled the units, as the agents under systemd leave them.
mkdir -p "$root/etc/zemoral" "$root/var/lib/private/zemoral" "$root/var/lib/private/zemoral-work" \
    "$root/etc/systemd/system/multi-user.target.wants"
echo 'USERID: x' >"$root/etc/zemoral/zemoral.ini"
echo log >"$root/var/lib/private/zemoral/ZEMORAL.LOG"
ln -s private/zemoral "$root/var/lib/zemoral"
ln -s private/zemoral-work "$root/var/lib/zemoral-work"
ln -s /lib/systemd/system/zemoral@.service "$root/etc/systemd/system/multi-user.target.wants/zemoral@work.service"
scratch_dpkg --purge zemoral || fail "dpkg --purge"
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
[ -z "$left" ] || fail "left after the purge: $left"
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -iname '*zemoral*' -print)
[ -z "$left" ] || fail "left after the purge: $left"

# ---- under a real systemd -----------------------------------------------------

box=$tmp/box
mkdir "$box"
rc=0
"$box_script" boot "$box" 2>"$tmp/box.txt" || rc=$?
if [ "$rc" -ne 0 ]; then
    box=
    cat "$tmp/box.txt" >&2
    [ "$rc" -eq 2 ] || fail "the systemd box did not boot"
    [ -z "${CI:-}" ] || fail "no systemd box here, and CI needs one"
    echo "check-deb: SKIPPED the checks under systemd: the kernel refuses the box here"
    echo "check-deb: OK (without systemd): $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"
    exit 0
fi
in_box() { "$box_script" exec "$box" "$@"; }
broot=$("$box_script" root "$box")
put() { # SRC DEST MODE
    mkdir -p "$broot$(dirname "$2")"
    cp "$1" "$broot$2"
    chown root:root "$broot$2"
    chmod "$3" "$broot$2"
}
show() { in_box systemctl show -p "$2" --value "$1"; }
# What names zemoral in /etc, /var, /lib and /usr of the box: the purge must
# bring it back to what it was before the installation. man's cache of the
# page that systemd-analyze verify formats is man's to clean.
zemoral_paths() {
    in_box find /etc /var /lib /usr -xdev -path /var/cache/man -prune -o -iname '*zemoral*' -print | sort
}

put "$deb" /root/zemoral.deb 0644
put "$service" /usr/local/bin/zemoral-service 0755
put "$certs/server.pem" /etc/zemoral-test/server.pem 0644
put "$certs/server.key" /etc/zemoral-test/server.key 0600
put "$certs/ca.pem" /etc/zemoral-test/ca.pem 0644
# The test authority for the agents of this box only.
for unit in zemoral.service zemoral@.service; do
    printf '[Service]\nEnvironment=SSL_CERT_FILE=/etc/zemoral-test/ca.pem\n' >"$tmp/authority.conf"
    put "$tmp/authority.conf" "/etc/systemd/system/$unit.d/test-authority.conf" 0644
done
# A policy-rc.d that forbids starting and stopping services (as container
# images have one) would keep the maintainer scripts from stopping the agents.
in_box rm -f /usr/sbin/policy-rc.d
before=$(zemoral_paths)
in_box dpkg -i /root/zemoral.deb >"$tmp/dpkg.txt" 2>&1 || { cat "$tmp/dpkg.txt"; fail "dpkg -i in the box"; }
# Both units as systemd reads them (their man page too, where man is installed).
man=no
in_box sh -c 'command -v man' >/dev/null && man=yes
for unit in zemoral.service zemoral@check.service; do
    in_box systemd-analyze verify --man="$man" "$unit" >"$tmp/verify.txt" 2>&1 \
        || { cat "$tmp/verify.txt"; fail "systemd-analyze verify $unit"; }
done
step "systemd-analyze verify: both units clean"

# Without /etc/zemoral/zemoral.ini: skipped, not failed.
in_box systemctl start zemoral.service || fail "starting zemoral without a configuration failed"
[ "$(show zemoral.service ConditionResult)" = no ] || fail "zemoral without a configuration was not skipped"
in_box systemctl is-failed --quiet zemoral.service && fail "zemoral without a configuration failed"
step "without /etc/zemoral/zemoral.ini zemoral.service is skipped"

# The local update service over TLS, inside the box, for the two agents.
in_box /usr/local/bin/zemoral-service --port "$port" --path /nic/update --user deb --password 'deb secret' --count 2 \
    --tls /etc/zemoral-test/server.pem /etc/zemoral-test/server.key >"$tmp/service.txt" 2>&1 &
for _ in $(seq 100); do grep -q '^listening' "$tmp/service.txt" && break; sleep 0.05; done
grep -q '^listening' "$tmp/service.txt" || fail "zemoral-service does not listen in the box: $(cat "$tmp/service.txt")"

config() { # HOST: a configuration for a periodic agent
    printf 'SERVICE: https://127.0.0.1:%s/nic/update\nUSERID: deb\nPASSWORD: deb secret\nHOSTNAME: %s\nMYIP: 192.0.2.7\nPERIOD: 1\nVERBOSE: 1\n' \
        "$port" "$1"
}

# Active only once the agent has read its configuration: one that it
# refuses never makes the unit active.
printf 'USERID: deb\nPASSWORD: deb secret\n' >"$tmp/incomplete.ini"
put "$tmp/incomplete.ini" /etc/zemoral/zemoral.ini 0600
in_box systemctl start zemoral.service 2>/dev/null && fail "zemoral became active with a configuration it refuses"
refused_run=$(show zemoral.service InvocationID)
in_box systemctl stop zemoral.service
in_box systemctl reset-failed zemoral.service 2>/dev/null || true

config deb.example.org >"$tmp/zemoral.ini"
put "$tmp/zemoral.ini" /etc/zemoral/zemoral.ini 0600
in_box systemctl start zemoral.service || { in_box journalctl -u zemoral.service --no-pager; fail "zemoral did not start"; }
[ "$(show zemoral.service ActiveState)" = active ] || fail "zemoral is $(show zemoral.service ActiveState)"
wait_status() { # UNIT TEXT: the status line names TEXT within 10 s
    for _ in $(seq 100); do
        case $(show "$1" StatusText) in *"$2"*) return 0;; esac
        sleep 0.1
    done
    fail "the status of $1 is \"$(show "$1" StatusText)\""
}
wait_status zemoral.service 'deb.example.org → 192.0.2.7 (good, '
step "zemoral.service: $(show zemoral.service StatusText)"
[ "$(in_box stat -c '%U:%G %a' /etc/zemoral/zemoral.ini)" = 'root:root 600' ] \
    || fail "the configuration is no longer root's alone"
# The errors of one run: the agent's lines and systemd's about it.
errors_of() { in_box journalctl -p err -o cat --no-pager "_SYSTEMD_INVOCATION_ID=$1" + "INVOCATION_ID=$1"; }
in_box journalctl --sync
[ -n "$(errors_of "$refused_run")" ] || fail "journalctl -p err shows nothing of the refused start"
errors=$(errors_of "$(show zemoral.service InvocationID)")
[ -z "$errors" ] || fail "journalctl -p err after a good update: $errors"

# The journal's form of the records: each whole, without the agent's time
# stamp, at its priority. An agent without that form is said so.
if grep -qa JOURNAL_STREAM "$broot/usr/sbin/zemoral"; then
    # This run's records: the log's from its last banner on (journald drops
    # a line's trailing blanks), the journal's of this invocation.
    log=$(in_box cat /var/lib/zemoral/ZEMORAL.LOG \
        | sed -n 's/^[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} [0-9]\{4\} //p' | sed 's/ *$//' \
        | awk '/^Tavelmore 12 Zemoral Agent, version / { n = 0 } { line[n++] = $0 } END { for (i = 0; i < n; i++) print line[i] }')
    run=_SYSTEMD_INVOCATION_ID=$(show zemoral.service InvocationID)
    journal=$(in_box journalctl "$run" _TRANSPORT=stdout -o cat --no-pager)
    [ "$journal" = "$log" ] || fail "the journal's records are not the log's:"$'\n'"$(diff <(echo "$log") <(echo "$journal"))"
    notices=$(in_box journalctl "$run" _TRANSPORT=stdout -p notice -o cat --no-pager)
    [ "$(echo "$notices" | head -1)" = "Tavelmore 12 Zemoral Agent, version 1.1" ] \
        || fail "the banner is not a notice in the journal: $notices"
    echo "$notices" | grep -q '^CREQ>' && fail "a protocol line is a notice in the journal"
    step "the journal holds the log's records whole, the level-0 ones as notices"
else
    step "NOT CHECKED: the journal's form of the records (this agent writes none yet)"
fi

# A second record beside it, from the template; one without its file is skipped.
config work.example.org >"$tmp/work.ini"
put "$tmp/work.ini" /etc/zemoral/work.ini 0600
in_box systemctl start zemoral@work.service || fail "zemoral@work did not start"
wait_status zemoral@work.service 'work.example.org → 192.0.2.7 (good, '
step "zemoral@work.service: $(show zemoral@work.service StatusText)"
in_box test -s /var/lib/zemoral-work/ZEMORAL.LOG || fail "zemoral@work has no log of its own"
in_box test -L /var/lib/zemoral-work || fail "/var/lib/zemoral-work is not the dynamic user's link"
in_box systemctl start zemoral@absent.service || fail "starting zemoral@absent failed"
[ "$(show zemoral@absent.service ConditionResult)" = no ] || fail "zemoral@absent was not skipped"
[ "$(show zemoral.service ActiveState)" = active ] || fail "zemoral is no longer active beside zemoral@work"
grep -c -- '-> 200$' "$tmp/service.txt" | grep -qx 2 || fail "the service saw: $(cat "$tmp/service.txt")"

# The purge stops both and leaves nothing: not the configurations, not the
# state directories, not the links of the enabled units.
in_box systemctl enable zemoral.service zemoral@work.service >/dev/null 2>&1 || fail "systemctl enable"
in_box dpkg --purge zemoral >"$tmp/dpkg.txt" 2>&1 || { cat "$tmp/dpkg.txt"; fail "dpkg --purge in the box"; }
in_box pgrep -x zemoral >/dev/null && fail "an agent still runs after the purge"
after=$(zemoral_paths)
[ "$after" = "$before" ] || fail "left after the purge:"$'\n'"$(comm -13 <(echo "$before") <(echo "$after"))"
step "dpkg --purge stopped both agents and left nothing"

echo "check-deb: OK: $(basename "$deb"), Depends: $(dpkg-deb -f "$deb" Depends)"

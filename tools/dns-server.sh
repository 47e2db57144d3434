#!/bin/sh
# An authoritative DNS server for the local update service, run as the current
# user: writes named.conf, the zone file and a TSIG key (update.key) into DIR,
# prints "port P" on standard output, then becomes named in the foreground
# (its log on standard error), listening on 127.0.0.1 and ::1 at port P only.
# The key may change only A and AAAA records, and none at the names the zone
# itself uses (its apex, its name server's host ns.ZONE). Stop it with
# SIGTERM. Nothing outside DIR is written: ZONE must be a host name (letters,
# digits and hyphens in dot-separated labels) and DIR may hold no quote,
# backslash or control character, both checked before anything is written.
#
#   tools/dns-server.sh DIR PORT [ZONE]      # ZONE defaults to dyn.example.test
#
# PORT 0 picks one that no TCP or UDP socket uses. named shares a port that
# another named already holds (it sets SO_REUSEPORT) rather than failing, so
# it must be free beforehand; a caller waits until the zone answers.
set -eu

[ $# -ge 2 ] && [ $# -le 3 ] || {
    echo "usage: dns-server.sh DIR PORT [ZONE]" >&2
    exit 2
}
dir=$1 port=$2 zone=${3:-dyn.example.test}
case $port in
'' | *[!0-9]*)
    echo "dns-server.sh: bad port: $port" >&2
    exit 2
    ;;
esac

# The zone names files and goes into named.conf and the zone file: a name
# of 1 to 253 characters, labels of 1 to 63 letters, digits and hyphens,
# none at a label's ends. No dot at its end, no "..", no "/".
valid_zone() {
    [ ${#1} -ge 1 ] && [ ${#1} -le 253 ] || return 1
    case $1 in
    *[!A-Za-z0-9.-]* | .* | *. | *..* | -* | *- | *.-* | *-.*) return 1 ;;
    esac
    rest=$1
    while [ -n "$rest" ]; do
        label=${rest%%.*}
        [ ${#label} -le 63 ] || return 1
        case $rest in
        *.*) rest=${rest#*.} ;;
        *) rest= ;;
        esac
    done
}
valid_zone "$zone" || {
    echo "dns-server.sh: bad zone (a host name is needed): $zone" >&2
    exit 2
}
# The directory goes into named.conf inside quotes: no quote, backslash or
# control character (a newline among them), before and after it is made
# absolute.
valid_dir() {
    [ -n "$1" ] || return 1
    case $1 in
    *[\"\\]* | *[[:cntrl:]]*) return 1 ;;
    esac
}
valid_dir "$dir" || {
    echo "dns-server.sh: bad directory (no quote, backslash or control character): $dir" >&2
    exit 2
}
PATH=$PATH:/usr/sbin:/sbin
named=$(command -v named) || {
    echo "dns-server.sh: named is missing (apt-get install -y bind9)" >&2
    exit 1
}
mkdir -p -- "$dir"
dir=$(CDPATH='' cd -- "$dir" && pwd -P) || exit 1
valid_dir "$dir" || {
    echo "dns-server.sh: bad directory (no quote, backslash or control character): $dir" >&2
    exit 2
}
umask 077

# Whether some socket of this network namespace has local port $1.
port_in_use() {
    hex=$(printf ':%04X ' "$1")
    cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null |
        awk '{ print $2 " " }' | grep -q -F -e "$hex"
}
if [ "$port" -eq 0 ]; then
    # Below the kernel's usual ephemeral range, where clients take theirs.
    tries=0
    while :; do
        tries=$((tries + 1))
        [ "$tries" -le 200 ] || {
            echo "dns-server.sh: found no free port" >&2
            exit 1
        }
        port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 12000))
        port_in_use "$port" || break
    done
elif [ "$port" -gt 65535 ]; then
    echo "dns-server.sh: bad port: $port" >&2
    exit 2
fi

# A new key each start: the service reads it from the same file.
tsig-keygen -a hmac-sha256 zemoral-update >"$dir/update.key"

cat >"$dir/$zone.zone" <<EOF
\$TTL 60
@   IN SOA ns.$zone. hostmaster.$zone. 1 3600 600 86400 60
    IN NS  ns.$zone.
ns  IN A   127.0.0.1
EOF
rm -f "$dir/$zone.zone.jnl"

# Every path of its own inside dir, so that two can run side by side and none
# touches /run or /var; no control channel, no recursion.
cat >"$dir/named.conf" <<EOF
options {
    directory "$dir";
    pid-file "$dir/named.pid";
    lock-file "$dir/named.lock";
    session-keyfile "$dir/session.key";
    managed-keys-directory "$dir";
    dump-file "$dir/named.dump";
    statistics-file "$dir/named.stats";
    listen-on port $port { 127.0.0.1; };
    listen-on-v6 port $port { ::1; };
    recursion no;
    dnssec-validation no;
    notify no;
    allow-query { 127.0.0.1; ::1; };
    allow-transfer { 127.0.0.1; ::1; };
    automatic-interface-scan no;
};
controls { };
include "$dir/update.key";
zone "$zone" {
    type primary;
    file "$dir/$zone.zone";
    update-policy {
        deny zemoral-update name $zone. ANY;
        deny zemoral-update name ns.$zone. ANY;
        grant zemoral-update zonesub A AAAA;
    };
};
EOF

echo "port $port"
exec "$named" -g -n 1 -c "$dir/named.conf"

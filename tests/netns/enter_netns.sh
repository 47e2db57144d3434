#!/bin/sh
# Runs a test program in a user, network and mount namespace of its own, as
# `unshare -rnm` makes them, so that it needs no root and its ports and
# addresses are nobody else's:
#   - the loopback interface up (127.0.0.1 and ::1);
#   - a veth pair whose far end drops whatever is sent to 2001:db8::2 and
#     198.51.100.2: their neighbour entries name a link address nobody has,
#     so a connect to them waits as one across a network that drops packets;
#   - HOSTS over /etc/hosts, so that the tests' names go through the real
#     resolver, and an empty /etc/gai.conf, so that it sorts them by its
#     defaults.
# Where the kernel refuses any of it the program runs all the same, outside
# or half set up, with ZEMORAL_NETNS_REFUSED saying why: its tests skip then,
# and fail under CI. Inside, ZEMORAL_NETNS is 1.
# usage: enter_netns.sh HOSTS PROGRAM [ARGUMENTS...]
set -u
hosts=$1
shift

if [ "${ZEMORAL_NETNS_STEP:-}" = inside ]; then
    unset ZEMORAL_NETNS_STEP
    try() { # what, then the command
        what=$1
        shift
        out=$("$@" 2>&1) || {
            ZEMORAL_NETNS_REFUSED="$what: $out"
            return 1
        }
    }
    if try "ip link set lo up" ip link set lo up &&
        try "a veth pair" ip link add zemoral0 type veth peer name zemoral1 &&
        try "the veth pair up" ip link set zemoral0 up &&
        try "the far end up" ip link set zemoral1 up &&
        try "198.51.100.1" ip addr add 198.51.100.1/24 dev zemoral0 &&
        try "2001:db8::1" ip -6 addr add 2001:db8::1/64 dev zemoral0 nodad &&
        try "the neighbour 198.51.100.2" ip neigh add 198.51.100.2 lladdr 02:00:00:00:00:02 dev zemoral0 nud permanent &&
        try "the neighbour 2001:db8::2" ip -6 neigh add 2001:db8::2 lladdr 02:00:00:00:00:02 dev zemoral0 nud permanent &&
        try "/etc/hosts" mount --bind "$hosts" /etc/hosts &&
        { [ ! -e /etc/gai.conf ] || try "/etc/gai.conf" mount --bind /dev/null /etc/gai.conf; }; then
        ZEMORAL_NETNS=1
        export ZEMORAL_NETNS
    else
        export ZEMORAL_NETNS_REFUSED
    fi
    exec "$@"
fi

if ! command -v unshare >/dev/null 2>&1; then
    ZEMORAL_NETNS_REFUSED="unshare is not installed (util-linux)" exec "$@"
fi
if ! command -v ip >/dev/null 2>&1; then
    ZEMORAL_NETNS_REFUSED="ip is not installed (iproute2)" exec "$@"
fi
if ! why=$(unshare -rnm true 2>&1); then
    ZEMORAL_NETNS_REFUSED="unshare -rnm is refused here: $why" exec "$@"
fi
ZEMORAL_NETNS_STEP=inside exec unshare -rnm sh "$0" "$hosts" "$@"

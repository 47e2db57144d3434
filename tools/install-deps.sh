#!/usr/bin/env bash
# Installs the Debian packages that a fresh machine lacks for the given uses:
#   build  the agent and the local update service (cmake, g++, make)
#   demo   make demo: the DNS server behind the local service (named,
#          tsig-keygen) and its clients (dig, nsupdate)
#   test   make check: GoogleTest, OpenSSL for the TLS build and its
#          certificates, nginx, htpasswd and PHP for the real-server tests,
#          what the demo needs, for the tests of the DNS chain, unshare
#          and ip(8) for the tests that build a network of their own, and
#          miniupnpd with nft(8) as the real home gateway
#   package  make deb and make check-deb: dpkg-shlibdeps, lintian, systemd-analyze,
#          the systemd that check-deb boots in namespaces, nginx and openssl
#   ci     the rest of .ci/run: the model checker, the fuzzers and the
#          UPnP build's library
# Does nothing when all is there; as root it runs apt-get, otherwise it names
# what is missing and fails.
set -euo pipefail

need=()
want() { # package test...
    local package=$1
    shift
    "$@" >/dev/null 2>&1 || need+=("$package")
}
has() { command -v "$1"; }
# named and tsig-keygen live in /usr/sbin, which a user's PATH may leave out.
has_sbin() { PATH=$PATH:/usr/sbin:/sbin command -v "$1"; }
dns() {
    want bind9 has_sbin named
    want bind9 has_sbin tsig-keygen
    want bind9-dnsutils has dig
    want bind9-dnsutils has nsupdate
}
for use in "$@"; do
    case "$use" in
    build)
        want cmake has cmake
        want g++ has g++
        want make has make
        ;;
    demo)
        dns
        ;;
    test)
        dns
        want googletest test -f /usr/src/googletest/CMakeLists.txt
        want libssl-dev test -f /usr/include/openssl/ssl.h
        want openssl has openssl
        want nginx sh -c 'command -v nginx || test -x /usr/sbin/nginx'
        want apache2-utils has htpasswd
        want php-cli has php
        want util-linux has unshare
        want iproute2 sh -c 'command -v ip || test -x /usr/sbin/ip || test -x /sbin/ip'
        want miniupnpd-nftables sh -c 'test -x /usr/sbin/miniupnpd'
        want nftables sh -c 'command -v nft || test -x /usr/sbin/nft'
        ;;
    ci)
        want gcc has gcc
        want spin has spin
        want clang has clang++
        want libminiupnpc-dev test -f /usr/include/miniupnpc/miniupnpc.h
        want libclang-rt-14-dev sh -c 'ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a'
        ;;
    package)
        want dpkg-dev has dpkg-shlibdeps
        want lintian has lintian
        want systemd has systemd-analyze
        # the packaged build asks the gateway over UPnP IGD too
        want libminiupnpc-dev test -f /usr/include/miniupnpc/miniupnpc.h
        # check-deb: the box's systemd and its tools, nginx over TLS
        want systemd test -x /lib/systemd/systemd
        want util-linux has nsenter
        want bsdutils has script
        want procps has pgrep
        want nginx sh -c 'command -v nginx || test -x /usr/sbin/nginx'
        want openssl has openssl
        ;;
    *)
        echo "install-deps: unknown use $use (build, demo, test, package or ci)" >&2
        exit 2
        ;;
    esac
done
[ ${#need[@]} -eq 0 ] && exit 0
# A package wanted for two reasons is installed once.
mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "install-deps: missing ${need[*]}: apt-get install -y ${need[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${need[@]}"

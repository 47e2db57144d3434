#!/bin/sh
# link_check.sh BINARY plain|tls [SANITIZER]: the libraries that the binary
# maps. A plain agent maps no TLS library and, unsanitized, nothing but the C
# library; a TLS agent maps OpenSSL's two libraries besides, and no C++ runtime.
set -eu
binary=$1 expect=$2 sanitizer=${3:-}
libs=$(ldd "$binary" | awk '{ print $1 }' | sed 's,.*/,,')
echo "$libs"
fail() { echo "link_check: $binary: $*" >&2; exit 1; }
has() { echo "$libs" | grep -q "^$1"; }
case $expect in
plain)
    ! has libssl && ! has libcrypto || fail "a plain agent maps a TLS library"
    allowed='^(linux-vdso\.so|libc\.so|ld-linux)'
    ;;
tls)
    has libssl.so.3 && has libcrypto.so.3 || fail "a TLS agent maps no OpenSSL 3"
    allowed='^(linux-vdso\.so|libc\.so|ld-linux|libssl\.so\.3|libcrypto\.so\.3|libz\.so|libzstd\.so|libdl\.so|libpthread\.so)'
    ;;
*) fail "expected plain or tls, not $expect" ;;
esac
[ -n "$sanitizer" ] && exit 0  # the sanitizers bring their runtimes
others=$(echo "$libs" | grep -Ev "$allowed" || true)
[ -z "$others" ] || fail "maps more than it may: $others"

#!/bin/sh
# The certificates of the TLS tests, made afresh with openssl on every run so
# that no private key is ever kept in the repository. Writes into DIR:
#   ca.pem                 the authority that the test agents trust
#   server.pem/.key        for 127.0.0.1, ::1 and localhost, signed by it
#   v4only.pem/.key        for 127.0.0.1 and localhost, signed by it
#   expired.pem/.key       the names of server.pem, expired
#   other.pem/.key         for other.example.net only
#   self.pem/.key          for the names of server.pem, signed by itself
#   rogue.pem/.key         for the names of server.pem, by an authority nobody trusts
#   rogue-chain.pem        rogue.pem followed by that authority
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zemoral-certs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
names="subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"

authority() { # name subject
    key "$tmp/$1.key"
    openssl req -x509 -new -key "$tmp/$1.key" -subj "/CN=$2" -days 2 \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -out "$tmp/$1.pem"
}

leaf() { # name authority days san
    key "$1.key"
    openssl req -new -key "$1.key" -subj "/CN=$1" -out "$tmp/$1.csr"
    printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$4" >"$tmp/$1.ext"
    openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/$2.pem" -CAkey "$tmp/$2.key" -CAcreateserial \
        -days "$3" -extfile "$tmp/$1.ext" -out "$1.pem" 2>/dev/null
}

authority ca "Zemoral Test Authority"
authority rogue-ca "Zemoral Rogue Authority"
leaf server ca 2 "$names"
leaf v4only ca 2 "subjectAltName=IP:127.0.0.1,DNS:localhost"
leaf expired ca -1 "$names"   # its end lies before its start, so it has expired
leaf other ca 2 "subjectAltName=DNS:other.example.net"
leaf rogue rogue-ca 2 "$names"
cat rogue.pem "$tmp/rogue-ca.pem" >rogue-chain.pem
key self.key
openssl req -x509 -new -key self.key -subj /CN=self -days 2 -addext "$names" -out self.pem
cp "$tmp/ca.pem" ca.pem
chmod 644 ca.pem

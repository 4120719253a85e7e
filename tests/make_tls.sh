#!/usr/bin/env bash
# Certificates for the https tests, made with openssl into $1: an authority that only the tests trust
# (ca.pem), a certificate it signs for 127.0.0.1 (good), one it signs for another name (other), and one
# that signs itself (self); each with its key.
set -euo pipefail
out=$1
[ -s "$out/self.pem" ] && exit 0
tmp=$out.tmp.$$
rm -rf "$tmp" && mkdir -p "$tmp" && cd "$tmp"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key"; }
key ca
openssl req -x509 -new -key ca.key -out ca.pem -days 3650 -subj /CN=belmarun-test-authority \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
signed() {  # signed NAME SUBJECT_ALT_NAME COMMON_NAME
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$3"
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -out "$1.pem" \
        -extfile "$1.ext" 2>/dev/null
}
signed good IP:127.0.0.1 127.0.0.1
signed other DNS:other.example other.example
key self
openssl req -x509 -new -key self.key -out self.pem -days 3650 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1
cd .. && rm -rf "$out" && mv "$tmp" "$out"

#!/bin/sh
# make_test_pki.sh DIR: a throw-away test PKI for the lab-service simulator.
#   DIR/ca.pem                     test CA certificate (the lab client's CA bundle in tests)
#   DIR/server.pem, DIR/server.key server certificate for localhost and 127.0.0.1, signed by it
#   DIR/untrusted-ca.pem, DIR/untrusted-server.pem, DIR/untrusted-server.key
#                                  the same from a second CA that nobody trusts
set -eu
dir=${1:?usage: make_test_pki.sh DIR}
mkdir -p "$dir"
work=$(mktemp -d "$dir/.pki.XXXXXX")
trap 'rm -rf "$work"' EXIT

make_set() {  # make_set PREFIX CA-NAME
  prefix=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=$2" -keyout "$work/${prefix}ca.key" -out "$work/${prefix}ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$work/${prefix}server.key" -out "$work/${prefix}server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > "$work/${prefix}ext"
  openssl x509 -req -in "$work/${prefix}server.csr" -CA "$work/${prefix}ca.pem" \
    -CAkey "$work/${prefix}ca.key" -CAcreateserial -days 30 -extfile "$work/${prefix}ext" \
    -out "$work/${prefix}server.pem" 2>/dev/null
}

make_set "" "viduvorori test CA"
make_set "untrusted-" "viduvorori untrusted test CA"
chmod 600 "$work"/*.key
for f in ca.pem server.pem server.key untrusted-ca.pem untrusted-server.pem untrusted-server.key; do
  mv -f "$work/$f" "$dir/$f"
done

#!/bin/sh
# make_test_pki_windows.sh MAKE_TEST_PKI DIR: the test PKI of MAKE_TEST_PKI (make_test_pki.sh)
# in DIR, made again until the ECDSA signatures that WinHTTP checks (the CA's own and the
# server certificate's) have both integers, r and s, with values of the full 32 bytes.
# Wine's crypt32 (8.0) rejects a P-256 signature whose r or s is a shorter number (a leading
# zero byte: 1 in 256 per integer, so about 1 in 64 PKIs): it passes the integers on without
# padding them, the chain's signature is invalid and every TLS request fails with 12157 -
# all the lab client tests under Wine failed then.
set -eu
make_pki=${1:?usage: make_test_pki_windows.sh MAKE_TEST_PKI DIR}
dir=${2:?usage: make_test_pki_windows.sh MAKE_TEST_PKI DIR}

# Succeeds when both integers of CERT's signature are 32-byte numbers (asn1parse shows them in
# hexadecimal without leading zeros).
full_length_signature() {
  signature=$(openssl asn1parse -in "$1" | tail -n 1 | cut -d: -f1 | tr -d ' ')
  openssl asn1parse -in "$1" -strparse "$signature" | awk -F: '
    /prim: INTEGER/ { n++; if (length($NF) == 64) full++ }
    END { exit (n == 2 && full == 2) ? 0 : 1 }'
}

tries=0
while :; do
  sh "$make_pki" "$dir"
  if full_length_signature "$dir/ca.pem" && full_length_signature "$dir/server.pem"; then
    exit 0
  fi
  tries=$((tries + 1))
  echo "a signature with a short integer, which Wine rejects: making the test PKI again"
  if [ $tries -ge 20 ]; then
    echo "no test PKI with full-length signatures after $tries tries" >&2
    exit 1
  fi
done

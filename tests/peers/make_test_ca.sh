#!/usr/bin/env bash
# Makes a test certificate authority and a server leaf it signed, with the openssl CLI.
#   make_test_ca.sh DIR NAME [ec|rsa]
# writes DIR/NAME-ca.pem, DIR/NAME-ca.key, DIR/NAME-leaf.pem (leaf then CA), DIR/NAME-leaf.key.
# The leaf is valid for 127.0.0.1, ::1 and localhost, for one day.
set -euo pipefail
dir=$1
name=$2
kind=${3:-ec}
cd "$dir"

keygen() {
  if [ "$kind" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
  fi
}

keygen "$name-ca.key"
openssl req -x509 -new -key "$name-ca.key" -days 1 -subj "/CN=$name test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$name-ca.pem" 2>/dev/null

keygen "$name-leaf.key"
openssl req -new -key "$name-leaf.key" -subj "/CN=localhost" -out "$name-leaf.csr" 2>/dev/null
cat >"$name-leaf.ext" <<EOF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
EOF
openssl x509 -req -in "$name-leaf.csr" -CA "$name-ca.pem" -CAkey "$name-ca.key" \
  -CAcreateserial -days 1 -extfile "$name-leaf.ext" -out "$name-leaf.crt" 2>/dev/null
cat "$name-leaf.crt" "$name-ca.pem" >"$name-leaf.pem"
rm -f "$name-leaf.csr" "$name-leaf.ext" "$name-leaf.crt" "$name-ca.srl"

#!/usr/bin/env bash
# Smart-card fixtures for the trust tests: SoftHSM2 tokens made with softhsm2-util and
# pkcs11-tool, and the certificates of a TLS server that asks for the card.
#   card_fixtures.sh DIR
# tokens/ (SoftHSM2 token folder): token "card-a" (user PIN 1234) holds an RSA key with id 01,
# a P-256 key with id 02 and a P-384 key with id 03, each with its certificate (rsa.pem, ec.pem,
# ec384.pem; public keys rsa.pub, ec.pub, ec384.pub), and nine more certificate objects (ids 10
# to 18); token "card-b" (PIN 4321) holds the RSA key and certificate with id 01.
# ca.pem issued server.pem (soap.pct.test, key server.key).
set -euo pipefail
cd "$1"
MODULE=/usr/lib/softhsm/libsofthsm2.so
mkdir tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$PWD" > softhsm.conf
export SOFTHSM2_CONF="$PWD/softhsm.conf"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec384.key 2>/dev/null
for k in rsa ec ec384; do
  openssl req -x509 -new -key "$k.key" -days 2 -subj "/CN=Mario Rossi $k" -out "$k.pem" 2>/dev/null
  openssl x509 -in "$k.pem" -outform DER -out "$k.der"
  openssl pkey -in "$k.key" -pubout -out "$k.pub"
done

token() {  # label pin
  softhsm2-util --init-token --free --label "$1" --pin "$2" --so-pin 87654321 >/dev/null
}
put() {  # token pin name id
  softhsm2-util --import "$3.key" --token "$1" --label "$3" --id "$4" --pin "$2" >/dev/null
  pkcs11-tool --module "$MODULE" --token-label "$1" --login --pin "$2" --write-object "$3.der" \
    --type cert --id "$4" --label "  Firma $3  " >/dev/null 2>&1
}
token card-a 1234
put card-a 1234 rsa 01
put card-a 1234 ec 02
put card-a 1234 ec384 03
for i in 10 11 12 13 14 15 16 17 18; do
  pkcs11-tool --module "$MODULE" --token-label card-a --login --pin 1234 --write-object rsa.der \
    --type cert --id "$i" --label "copia $i" >/dev/null 2>&1
done
token card-b 4321
put card-b 4321 rsa 01

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl req -x509 -new -key ca.key -days 2 -subj "/CN=PCT Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -out ca.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out server.key 2>/dev/null
openssl req -x509 -new -key server.key -days 2 -subj "/CN=soap.pct.test" -CA ca.pem \
  -CAkey ca.key -addext "basicConstraints=critical,CA:FALSE" \
  -addext "subjectAltName=DNS:soap.pct.test" -out server.pem 2>/dev/null

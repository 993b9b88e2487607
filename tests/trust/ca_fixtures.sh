#!/usr/bin/env bash
# Certificate fixtures for the trust tests, made with the openssl CLI.
#   ca_fixtures.sh DIR
# root.pem (CA "Acme Root CA") and root.der; inter.pem (CA "Acme Issuing CA", issued by the
# root); leaf1.pem .. leaf5.pem (servers leafN.example, issued by the intermediate); enc.key (an
# encrypted private key); spaced.pem (a CA whose common name holds runs of blanks and a tab);
# noname.pem (a CA named C=IT, O=Acme, without common name); longname.pem (a CA whose name has
# no common name and is longer than 120 characters on one line).
set -euo pipefail
cd "$1"

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key 2>/dev/null

ca() {  # name subject [issuer]
  local issuer=()
  if [ $# -gt 2 ]; then issuer=(-CA "$3.pem" -CAkey ca.key); fi
  openssl req -x509 -new -key ca.key -days 2 -subj "$2" "${issuer[@]}" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem" 2>/dev/null
}

ca root "/O=Acme/CN=Acme Root CA"
openssl x509 -in root.pem -outform DER -out root.der
ca inter "/O=Acme/CN=Acme Issuing CA" root
for i in 1 2 3 4 5; do
  openssl req -x509 -new -key leaf.key -days 2 -subj "/CN=leaf$i.example" -CA inter.pem \
    -CAkey ca.key -addext "basicConstraints=critical,CA:FALSE" \
    -addext "subjectAltName=DNS:leaf$i.example" -out "leaf$i.pem" 2>/dev/null
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret \
  -out enc.key 2>/dev/null
ca spaced "/CN=  Acme   Root	CA "
ca noname "/C=IT/O=Acme"
ca longname "/C=IT/ST=$(printf 'S%.0s' {1..60})/L=$(printf 'L%.0s' {1..60})/O=Acme"

#!/usr/bin/env bash
# Makes the test CA and the certificates of the local test server in $1.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Sellomar CA de prueba" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout servidor.key -out servidor.csr \
  -subj "/CN=localhost" 2>/dev/null
# firmador-dev.sellomar.example, a built-in host, is reached only through the proxy tests' proxy.
printf 'subjectAltName=DNS:localhost,DNS:firmador-dev.sellomar.example,IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > servidor.ext
openssl x509 -req -in servidor.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out servidor.pem -days 3650 -extfile servidor.ext 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout ajeno.key -out ajeno.pem -days 3650 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
rm -f servidor.csr servidor.ext

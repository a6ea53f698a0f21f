#!/usr/bin/env bash
# Provisions a SoftHSM token for the demo and the end-to-end tests:
#   DIR/softhsm2.conf, DIR/tokens (recreated), a token "Token de prueba" with
#   PIN 123456 (SO PIN 12345678), an RSA-2048 key and its certificate
#   (CN "María Pérez", serialNumber "CUIL 20123456789", valid one year), both
#   with CKA_ID 01, and DIR/cert.der. With --pin-en-cada-firma the key is
#   written alone and marked CKA_ALWAYS_AUTHENTICATE: the token then asks for
#   the PIN again before every signature.
# Prints the line to use the token: export SOFTHSM2_CONF=DIR/softhsm2.conf
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 || -z "$1" || ( $# -eq 2 && "$2" != --pin-en-cada-firma ) ]]; then
  echo "uso: $0 DIR [--pin-en-cada-firma]" >&2
  exit 2
fi
CADA_FIRMA="${2:-}"

MODULO="${SELLOMAR_SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}"
ETIQUETA="Token de prueba"
PIN=123456
SOPIN=12345678

mkdir -p "$1"
DIR="$(cd "$1" && pwd)"
rm -rf "$DIR/tokens"
mkdir -p "$DIR/tokens"
cat >"$DIR/softhsm2.conf" <<CONF
directories.tokendir = $DIR/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
CONF
export SOFTHSM2_CONF="$DIR/softhsm2.conf"

trabajo="$(mktemp -d)"
trap 'rm -rf "$trabajo"' EXIT

softhsm2-util --init-token --free --label "$ETIQUETA" --so-pin "$SOPIN" --pin "$PIN" >/dev/null

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$trabajo/clave.pem" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$trabajo/clave.pem" -out "$trabajo/clave-pkcs8.pem"
openssl req -new -x509 -utf8 -key "$trabajo/clave.pem" -days 365 -sha256 \
  -subj "/C=AR/CN=María Pérez/serialNumber=CUIL 20123456789" \
  -addext "basicConstraints=CA:FALSE" \
  -addext "keyUsage=digitalSignature,nonRepudiation" \
  -outform DER -out "$DIR/cert.der"

if [[ -n "$CADA_FIRMA" ]]; then
  openssl pkey -in "$trabajo/clave.pem" -outform DER -out "$trabajo/clave.der"
  pkcs11-tool --module "$MODULO" --token-label "$ETIQUETA" --login --pin "$PIN" \
    --write-object "$trabajo/clave.der" --type privkey --id 01 --label firma --usage-sign \
    --always-auth >/dev/null 2>&1
else
  softhsm2-util --import "$trabajo/clave-pkcs8.pem" --token "$ETIQUETA" --label firma --id 01 \
    --pin "$PIN" >/dev/null
fi
pkcs11-tool --module "$MODULO" --token-label "$ETIQUETA" --login --pin "$PIN" \
  --write-object "$DIR/cert.der" --type cert --id 01 --label cert >/dev/null 2>&1

echo "export SOFTHSM2_CONF=$DIR/softhsm2.conf"

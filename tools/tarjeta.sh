#!/usr/bin/env bash
# An emulated PIV smart card behind a real PC/SC stack, for the tests and by
# hand: pcscd with vsmartcard's virtual reader (vpcd) in its own network and
# mount namespaces, and the card (tests/tarjeta/tarjeta_piv) inside the same
# network namespace. Needs root; packages pcscd and vsmartcard-vpcd.
#
#   tools/tarjeta.sh claves DIR [--vence-9a DÍAS] [--vence-9c DÍAS] [--inicio-de-sesion]
#       Keys and certificates of a card in DIR/claves: 9a (authentication:
#       digitalSignature, clientAuth; 730 days) and 9c (signature:
#       digitalSignature, nonRepudiation; 365 days), RSA-2048. With
#       --inicio-de-sesion, 9a is a logon certificate: no keyUsage, and
#       extendedKeyUsage clientAuth and smart-card logon (1.3.6.1.4.1.311.20.2.2).
#   tools/tarjeta.sh iniciar DIR [ARGUMENTOS DE LA TARJETA...]
#       Starts pcscd and the card, and prints how clients reach them. Unless
#       its arguments name keys or certificates, the card holds DIR/claves
#       (made if missing); its PIN is 123456 unless --pin says otherwise.
#   tools/tarjeta.sh tarjeta DIR [ARGUMENTOS...]   another card replaces the running one
#   tools/tarjeta.sh sacar DIR | poner DIR         pulls the card out / puts it back
#   tools/tarjeta.sh detener DIR                   stops the card and pcscd
#   tools/tarjeta.sh correr [ARGUMENTOS...] -- PROGRAMA [ARGS...]
#       All of the above around one program (in a temporary DIR), which runs
#       with PCSCLITE_CSOCK_NAME set, TARJETA_DIR naming the folder; its exit
#       status is returned. E.g. tools/tarjeta.sh correr -- pkcs11-tool -L
#   tools/tarjeta.sh registrados CARPETA -- PROGRAMA [ARGS...]
#       Runs PROGRAMA with p11-kit seeing only the modules registered in
#       CARPETA (NAME.module files, as packages install them), in place of
#       /usr/share/p11-kit/modules and /etc/pkcs11/modules (root: a private
#       mount namespace; p11-kit ignores a user's own config when run as root).
#
# The card always logs every APDU to DIR/apdus.log and watches DIR/control
# (write "fuera" or "dentro"). The card program is $TARJETA_PIV, or the one in
# build/normal (built when missing). pcscd's socket is DIR/run/pcscd.comm:
# keep DIR short (under ~80 characters).
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"

uso() {
  sed -n '/^#   tools/,/^# The card/p' "$0" | sed 's/^# \{0,1\}//' | head -n -1 >&2
  exit 2
}

programa_tarjeta() {
  if [[ -n "${TARJETA_PIV:-}" ]]; then
    echo "$TARJETA_PIV"
    return
  fi
  local p="$raiz/build/normal/tests/tarjeta/tarjeta_piv"
  if [[ ! -x "$p" ]]; then
    cmake --build "$raiz/build/normal" --target tarjeta_piv >&2
  fi
  echo "$p"
}

requisitos() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "tarjeta.sh: hace falta root (namespaces de red y de montaje para pcscd)" >&2
    exit 3
  fi
  local falta=()
  command -v pcscd >/dev/null || falta+=(pcscd)
  [[ -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ]] || falta+=(vsmartcard-vpcd)
  command -v unshare >/dev/null && command -v nsenter >/dev/null || falta+=(util-linux)
  command -v ip >/dev/null || falta+=(iproute2)
  if [[ ${#falta[@]} -gt 0 ]]; then
    echo "tarjeta.sh: faltan paquetes: ${falta[*]}" >&2
    exit 3
  fi
}

claves() {
  local dir=$1
  shift
  local dias9a=730 dias9c=365
  local usos9a=(-addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=clientAuth")
  while [[ $# -gt 0 ]]; do
    case $1 in
      --vence-9a) dias9a=$2; shift 2 ;;
      --vence-9c) dias9c=$2; shift 2 ;;
      --inicio-de-sesion) usos9a=(-addext "extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2"); shift ;;
      *) uso ;;
    esac
  done
  mkdir -p "$dir/claves"
  local c="$dir/claves"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$c/9a.key" 2>/dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$c/9c.key" 2>/dev/null
  openssl req -new -x509 -utf8 -key "$c/9a.key" -days "$dias9a" -sha256 \
    -subj "/C=AR/CN=María Pérez (autenticación)/serialNumber=CUIL 20123456789" \
    -addext "basicConstraints=CA:FALSE" "${usos9a[@]}" -out "$c/9a.pem"
  openssl req -new -x509 -utf8 -key "$c/9c.key" -days "$dias9c" -sha256 \
    -subj "/C=AR/CN=María Pérez/serialNumber=CUIL 20123456789" \
    -addext "basicConstraints=CA:FALSE" -addext "keyUsage=critical,digitalSignature,nonRepudiation" \
    -out "$c/9c.pem"
  openssl x509 -in "$c/9a.pem" -outform DER -out "$c/9a.der"
  openssl x509 -in "$c/9c.pem" -outform DER -out "$c/9c.der"
}

# The card's arguments: DIR/claves' keys unless keys or certificates are given.
argumentos_tarjeta() {
  local dir=$1
  shift
  args=(--log "$dir/apdus.log" --control "$dir/control")
  local propias=no
  for a in "$@"; do [[ $a == --clave-* || $a == --cert-* ]] && propias=si; done
  if [[ $propias == no ]]; then
    [[ -e "$dir/claves/9c.key" ]] || claves "$dir"
    args+=(--clave-9a "$dir/claves/9a.key" --cert-9a "$dir/claves/9a.pem"
      --clave-9c "$dir/claves/9c.key" --cert-9c "$dir/claves/9c.pem")
  fi
  args+=("$@")
}

# Starts the card in pcscd's network namespace and waits until it is in the
# reader (or, started out of it, until it runs).
arrancar_tarjeta() {
  local dir=$1
  shift
  argumentos_tarjeta "$dir" "$@"
  local prog
  prog=$(programa_tarjeta)
  local lineas=0
  [[ -e "$dir/apdus.log" ]] && lineas=$(grep -c 'encendida' "$dir/apdus.log" || true)
  : >"$dir/control"
  setsid nsenter -t "$(cat "$dir/pcscd.pid")" -n -- "$prog" "${args[@]}" \
    </dev/null >>"$dir/tarjeta.err" 2>&1 &
  echo $! >"$dir/tarjeta.pid"
  local fuera=no
  for a in "${args[@]}"; do [[ $a == --fuera ]] && fuera=si; done
  for _ in $(seq 200); do
    kill -0 "$(cat "$dir/tarjeta.pid")" 2>/dev/null || { cat "$dir/tarjeta.err" >&2; exit 1; }
    if [[ $fuera == si ]]; then
      sleep 0.05
      return
    fi
    local ahora
    # pcscd powers a card on as soon as it sees it.
    ahora=$(grep -c 'encendida' "$dir/apdus.log" 2>/dev/null || true)
    [[ ${ahora:-0} -gt $lineas ]] && return
    sleep 0.05
  done
  echo "tarjeta.sh: la tarjeta no llegó al lector" >&2
  exit 1
}

parar_pid() {  # FILE
  [[ -e $1 ]] || return 0
  local pid
  pid=$(cat "$1")
  if kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$1"
}

iniciar() {
  local dir=$1
  shift
  requisitos
  mkdir -p "$dir/run"
  dir=$(cd "$dir" && pwd)
  # Loopback only, its own socket folder; quick ACKs on loopback, since vpcd
  # writes each message in two pieces and would wait for delayed ACKs.
  setsid unshare -n -m -- bash -c '
    set -e
    mount --make-rprivate /
    mkdir -p /run/pcscd
    mount --bind "$1/run" /run/pcscd
    ip link set lo up
    ip route replace local 127.0.0.0/8 dev lo proto kernel scope host src 127.0.0.1 table local quickack 1
    ip route replace local 127.0.0.1 dev lo proto kernel scope host src 127.0.0.1 table local quickack 1
    exec pcscd -f
  ' _ "$dir" </dev/null >"$dir/pcscd.log" 2>&1 &
  echo $! >"$dir/pcscd.pid"
  for _ in $(seq 200); do
    [[ -S "$dir/run/pcscd.comm" ]] && break
    kill -0 "$(cat "$dir/pcscd.pid")" 2>/dev/null || { cat "$dir/pcscd.log" >&2; exit 1; }
    sleep 0.05
  done
  [[ -S "$dir/run/pcscd.comm" ]] || { echo "tarjeta.sh: pcscd no abrió su socket" >&2; exit 1; }
  arrancar_tarjeta "$dir" "$@"
  cat <<EOF
export PCSCLITE_CSOCK_NAME=$dir/run/pcscd.comm
# tarjeta: pid $(cat "$dir/tarjeta.pid"); sacar: kill -USR1 $(cat "$dir/tarjeta.pid") (poner: -USR2) o echo fuera|dentro > $dir/control
# APDUs: $dir/apdus.log; pcscd: pid $(cat "$dir/pcscd.pid"), red: nsenter -t $(cat "$dir/pcscd.pid") -n
# detener: $0 detener $dir
EOF
}

detener() {
  local dir=$1
  parar_pid "$dir/tarjeta.pid"
  parar_pid "$dir/pcscd.pid"
}

[[ $# -ge 1 ]] || uso
orden=$1
shift
case $orden in
  claves)
    [[ $# -ge 1 ]] || uso
    claves "$@"
    ;;
  iniciar)
    [[ $# -ge 1 ]] || uso
    iniciar "$@"
    ;;
  tarjeta)
    [[ $# -ge 1 ]] || uso
    dir=$(cd "$1" && pwd)
    shift
    parar_pid "$dir/tarjeta.pid"
    arrancar_tarjeta "$dir" "$@"
    ;;
  sacar | poner)
    [[ $# -eq 1 ]] || uso
    senal=USR1
    [[ $orden == poner ]] && senal=USR2
    kill -"$senal" "$(cat "$1/tarjeta.pid")"
    ;;
  detener)
    [[ $# -eq 1 ]] || uso
    detener "$1"
    ;;
  correr)
    tarjeta_args=()
    while [[ $# -gt 0 && $1 != -- ]]; do
      tarjeta_args+=("$1")
      shift
    done
    [[ $# -ge 2 ]] || uso
    shift
    dir=$(mktemp -d /tmp/tarjeta.XXXXXX)
    trap 'detener "$dir"; rm -rf "$dir"' EXIT
    iniciar "$dir" "${tarjeta_args[@]}" >/dev/null
    estado=0
    PCSCLITE_CSOCK_NAME="$dir/run/pcscd.comm" TARJETA_DIR="$dir" "$@" || estado=$?
    exit "$estado"
    ;;
  registrados)
    [[ $# -ge 3 && $2 == -- ]] || uso
    if [[ $(id -u) -ne 0 ]]; then
      echo "tarjeta.sh: hace falta root (un namespace de montaje propio)" >&2
      exit 3
    fi
    modulos=$(cd "$1" && pwd)
    shift 2
    vacia=$(mktemp -d)
    trap 'rm -rf "$vacia"' EXIT
    estado=0
    unshare -m -- bash -c '
      set -e
      mount --make-rprivate /
      mount --bind "$1" /usr/share/p11-kit/modules
      if [[ -d /etc/pkcs11/modules ]]; then mount --bind "$2" /etc/pkcs11/modules; fi
      shift 2
      exec "$@"
    ' _ "$modulos" "$vacia" "$@" || estado=$?
    exit "$estado"
    ;;
  *) uso ;;
esac

#!/usr/bin/env bash
# The real agent against hostile servers: for each case the local test server
# misbehaves one way (tools/servidor, --hostil), the agent runs on a SoftHSM
# token with the PIN typed in a pseudo-terminal, and one row records the exit
# status, the log's ERROR line, wall time, peak memory, what the server was
# told, whether any request reached the host off the list (127.0.0.2), whether
# any escape byte reached the terminal or the log, and how much the run wrote
# to the log and to the terminal.
#
#   bash tools/hostil.sh [BUILD_DIR] [CASE...]     (default build/normal, every case)
#   HOSTIL_SALIDA=archivo.md bash tools/hostil.sh  (also writes the table there)
#   HOSTIL_EXIGIR=1: exit non-zero when a run crashed (killed by a signal or no
#   exit status), a sanitizer spoke, a request reached the host off the list,
#   or the ERROR line lacks the text a CASE:FLOW:TEXT names.
#
#   bash tools/hostil.sh --salidas [BUILD_DIR]   every way out instead: for each driver
#   call that never returns (the fault-injecting driver's SELLOMAR_COLGAR), the time
#   from the outcome, the user's cancel or the signal to the process's exit.
set -euo pipefail
cd "$(dirname "$0")/.."

# A work folder (removed on exit) with the demo's SoftHSM token, and no proxy.
preparar_trabajo() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  eval "$(bash tools/provisionar_token.sh "$work/token")"
  export SOFTHSM2_CONF
  unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY
}

salidas() {
  local build ca
  build=$(realpath "${1:-build/normal}")
  cmake --build "$build" --target sellomar_de_prueba_fallas sellomar_fallas servidor_prueba \
    en_terminal >/dev/null
  preparar_trabajo
  ca="$build/testca"
  mkdir -p "$work/docs"
  for i in 1 2 3; do echo "documento $i" >"$work/docs/d$i.txt"; done
  local filas=()
  # medir CASE FLOW SERVER_CASE MARK VAR=VALUE... -- EN_TERMINAL_OPTIONS...
  # MARK is the log line (or driver call) at which the outcome is decided, the
  # user cancels or the signal is sent; the time runs from its appearance.
  medir() {
    local caso=$1 flujo=$2 hostil=$3 marca=$4 vars=() modo=--firma link args servidor agente
    local t0="" t1 salida log llamada dicho
    shift 4
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    [ "$flujo" = batch ] && modo=--tanda
    rm -rf "$work/home" "$work/link" "$work/resumen" "$work/llamadas" && mkdir -p "$work/home"
    "$build/tools/servidor/servidor_prueba" --dir "$work/docs" $modo --pendientes 1 --tls \
      --cert "$ca/servidor.pem" --clave "$ca/servidor.key" --hostil "$hostil" \
      --resumen "$work/resumen" >"$work/link" 2>/dev/null &
    servidor=$!
    for _ in $(seq 600); do grep -q '^kyvfirma://' "$work/link" 2>/dev/null && break; sleep 0.1; done
    link=$(grep -m1 '^kyvfirma://' "$work/link")
    args=("$link")
    [ "$flujo" = diagnostico ] && args=(--diagnostico)
    log="$work/home/.local/state/sellomar/sellomar.log"
    env "${vars[@]}" HOME="$work/home" XDG_STATE_HOME= SELLOMAR_LLAMADAS="$work/llamadas" \
      timeout 200 "$build/tools/en_terminal" --limite 180 "$@" -- \
      "$build/tests/app/sellomar_de_prueba_fallas" "${args[@]}" >"$work/terminal" 2>&1 &
    agente=$!
    while kill -0 "$agente" 2>/dev/null; do
      if [ -z "$t0" ] && grep -qaF -- "$marca" "$log" "$work/llamadas" 2>/dev/null; then
        t0=$(date +%s.%N)
      fi
      sleep 0.01
    done
    set +e
    wait "$agente"
    salida=$?
    set -e
    t1=$(date +%s.%N)
    # A line written just before the exit may fall between two looks.
    [ -z "$t0" ] && grep -qaF -- "$marca" "$log" "$work/llamadas" 2>/dev/null && t0=$t1
    kill -TERM "$servidor" 2>/dev/null || true
    wait "$servidor" 2>/dev/null || true
    llamada=$(cat "$log" "$work/terminal" 2>/dev/null | grep -aoE 'no respondió a [A-Za-z_]+|todavía se está abriendo \([A-Za-z_]+\)|cancelada por el usuario \([A-Za-z_]+\)|mientras se abría el token|no se terminó de revisar' | head -1 || true)
    local sinTiempo
    sinTiempo=$(grep -ac 'no quedó tiempo para avisarle' "$log" 2>/dev/null || true)
    [ "${sinTiempo:-0}" != 0 ] && llamada="${llamada}${sinTiempo} avisos sin tiempo (logueados)"
    dicho=$(grep -aoE 'CANCEL|BATCH_CANCEL|BATCH_FAILED' "$work/resumen" 2>/dev/null | sort | uniq -c |
      awk '{printf "%s%s×%s", (NR>1?" ":""), $2, $1}' || true)
    grep -aq 'firmas\? verificadas\? contra' "$work/resumen" 2>/dev/null && dicho="SIGS ${dicho}"
    local fila
    fila=$(printf '| %s | %s | %s | %s | %s | %s |' "$caso" "$flujo" "$salida" \
      "$([ -n "$t0" ] && printf '%.2f' "$(echo "$t1 - $t0" | bc)" || echo '(no se vio la marca)')" \
      "${dicho:-nada}" "${llamada:-}")
    echo "$fila"
    filas+=("$fila")
  }
  local pin=(--responder "PIN del token: " 123456)
  medir c_logout-tras-firmas sign ninguno "Firma enviada al backend" SELLOMAR_COLGAR=C_Logout -- "${pin[@]}"
  medir c_closesession-tras-firmas sign ninguno "Firma enviada al backend" SELLOMAR_COLGAR=C_CloseSession -- "${pin[@]}"
  medir c_finalize-tras-firmas batch ninguno "documentos firmados y enviados" SELLOMAR_COLGAR=C_Finalize -- "${pin[@]}"
  medir c_closesession-tras-cancelar-el-pin batch ninguno "ShowPINDialog: cancelado" \
    SELLOMAR_COLGAR=C_CloseSession -- --responder "PIN del token: " "^D"
  medir c_initialize-y-falla-el-manifiesto batch manifiesto-falla "no se pudo leer la lista" \
    SELLOMAR_COLGAR=C_Initialize --
  medir c_initialize-cancelar-la-lectura sign ninguno "EsperarLectura: cancelado" \
    SELLOMAR_COLGAR=C_Initialize -- --responder "Leyendo el token…" "^D"
  medir c_initialize-sigterm-en-la-lectura sign ninguno "EsperarLectura: el driver" \
    SELLOMAR_COLGAR=C_Initialize -- --senal "Leyendo el token…" TERM
  medir c_waitforslotevent-cancelar-la-espera sign ninguno "EsperarToken: cancelado" \
    SELLOMAR_SIN_TOKENS=1 SELLOMAR_EVENTOS=1 SELLOMAR_COLGAR=C_WaitForSlotEvent -- \
    --responder "Conectá el token" "^D"
  medir cancel-lento-sigterm-en-la-espera batch pendiente-cancel-lento "tanda: esperando a que" -- \
    "${pin[@]}" --senal-archivo "$work/home/.local/state/sellomar/sellomar.log" \
    "tanda: esperando a que el servidor prepare los documentos..." TERM
  medir c_gettokeninfo-sigterm-en-el-informe diagnostico ninguno "C_GetTokenInfo" \
    SELLOMAR_COLGAR=C_GetTokenInfo -- --senal-archivo "$work/llamadas" C_GetTokenInfo TERM
  echo
  echo "| case | flow | exit | s from outcome, cancel or signal to exit | server told | call left behind |"
  echo "|---|---|---|---|---|---|"
  printf '%s\n' "${filas[@]}"
}

if [ "${1:-}" = --salidas ]; then
  shift
  salidas "$@"
  exit 0
fi

build=$(realpath "${1:-build/normal}")
shift || true
cmake --build "$build" --target sellomar_de_prueba servidor_prueba en_terminal >/dev/null

# case:flow (sign or batch)
todos=(
  cuerpo-4g:sign gzip-bomba:sign goteo-cuerpo:sign cabeceras-demoradas:sign chunked-cortado:sign
  sobre-d9m:sign sobre-e9m:sign sobre-atributos-2m5:sign sobre-nombres-3m:sign sobre-dat-grande:sign sobre-utf16:sign sobre-entidades:sign
  manifiesto-d9m:batch manifiesto-sin-cerrar-9m:batch manifiesto-id-grande:batch
  digests-objetos-12m:sign digests-null-7m5:sign digests-hondo:sign digests-id-grande:sign
  redir-ajena:sign redir-file:sign redir-http:sign
  tls-autofirmado:sign tls-vencido:sign tls-otro-host:sign
  escapes-sobre:sign escapes-digests:sign escapes-manifiesto:batch
  put-gzip-cert:sign put-gzip-todos:sign put-gzip-todos:batch put-gzip-sigs:sign put-larga:batch put-escapes:batch
  pendiente:sign
)
casos=("$@")
[ ${#casos[@]} -eq 0 ] && casos=("${todos[@]}")

preparar_trabajo

# Certificates of the bad-TLS cases, from the test CA where it applies.
ca="$build/testca"
(
  cd "$work"
  openssl req -newkey rsa:2048 -nodes -keyout malo.key -out malo.csr -subj "/CN=otro.example" 2>/dev/null
  printf 'subjectAltName=DNS:otro.example\n' >otro.ext
  openssl x509 -req -in malo.csr -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
    -out otro-host.pem -days 30 -extfile otro.ext 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >vencido.ext
  openssl x509 -req -in malo.csr -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
    -out vencido.pem -days -1 -extfile vencido.ext 2>/dev/null
)

mkdir -p "$work/docs"
for i in 1 2 3; do echo "documento $i" >"$work/docs/d$i.txt"; done

filas=()
fallas=0
for entrada in "${casos[@]}"; do
  IFS=: read -r caso flujo esperado <<<"$entrada"
  flujo=${flujo:-sign}
  cert="$ca/servidor.pem" clave="$ca/servidor.key" hostil=$caso
  case $caso in
    tls-autofirmado) cert="$ca/ajeno.pem" clave="$ca/ajeno.key" hostil=ninguno ;;
    tls-vencido) cert="$work/vencido.pem" clave="$work/malo.key" hostil=ninguno ;;
    tls-otro-host) cert="$work/otro-host.pem" clave="$work/malo.key" hostil=ninguno ;;
  esac
  modo=--firma
  [ "$flujo" = batch ] && modo=--tanda
  rm -rf "$work/home" "$work/estado" "$work/link" "$work/resumen" && mkdir -p "$work/home"
  "$build/tools/servidor/servidor_prueba" --dir "$work/docs" $modo --pendientes 1 \
    --tls --cert "$cert" --clave "$clave" --hostil "$hostil" --resumen "$work/resumen" \
    >"$work/link" 2>"$work/servidor.err" &
  servidor=$!
  for _ in $(seq 600); do grep -q '^kyvfirma://' "$work/link" 2>/dev/null && break; sleep 0.1; done
  link=$(grep -m1 '^kyvfirma://' "$work/link")
  inicio=$(date +%s.%N)
  set +e
  timeout 300 "$build/tools/en_terminal" --limite 280 --responder "PIN del token: " 123456 -- \
    env HOME="$work/home" XDG_STATE_HOME="$work/estado" /usr/bin/time -f "MEDIDA %x %M" -o "$work/medida" \
    "${SELLOMAR_AGENTE:-$build/tests/app/sellomar_de_prueba}" "$link" >"$work/terminal" 2>&1
  set -e
  fin=$(date +%s.%N)
  kill -TERM "$servidor" 2>/dev/null || true
  wait "$servidor" 2>/dev/null || true
  read -r _ salida kib <"$work/medida" || { salida="?"; kib=0; }
  log="$work/estado/sellomar/sellomar.log"
  error=$(grep -a -m1 'ERROR:' "$log" 2>/dev/null | sed 's/^[0-9/]* [0-9:]* //' | cut -c1-150 || true)
  [ -z "$error" ] && error="(sin ERROR: firmó)"
  # What the server was told, and the requests that reached the host off the list.
  dicho=$(grep -aoE 'CANCEL|BATCH_CANCEL|BATCH_FAILED' "$work/resumen" 2>/dev/null | sort | uniq -c |
    awk '{printf "%s%s×%s", (NR>1?" ":""), $2, $1}' || true)
  grep -aq 'firmas\? verificadas\? contra' "$work/resumen" 2>/dev/null && dicho="SIGS ${dicho}"
  [ -z "$dicho" ] && dicho="nada"
  ajenas=$(sed -n 's/^fuera de la lista: \([0-9]*\) pedidos$/\1/p' "$work/resumen" 2>/dev/null || true)
  esc=$(cat "$work/terminal" "$log" 2>/dev/null | tr -cd '\033\233' | wc -c || true)
  [ -n "${HOSTIL_GUARDAR:-}" ] && mkdir -p "$HOSTIL_GUARDAR/$caso" &&
    cp "$work/terminal" "$work/resumen" "$work/servidor.err" "$log" "$HOSTIL_GUARDAR/$caso/" 2>/dev/null || true
  segundos=$(echo "$fin - $inicio" | bc)
  bytesLog=$(stat -c %s "$log" 2>/dev/null || echo 0)
  bytesTerminal=$(stat -c %s "$work/terminal" 2>/dev/null || echo 0)
  sanitizer=$(grep -aEc 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$work/terminal" || true)
  fila=$(printf '| %s | %s | %s | %s | %.1f | %d | %s | %s | %s | %.1f | %.1f | %s |' "$caso" "$flujo" \
    "$salida" "$(echo "$error" | tr '|' '/' | tr -d '\000-\037')" "$segundos" $((kib / 1024)) \
    "$dicho" "${ajenas:-?}" "$esc" "$(echo "$bytesLog / 1024" | bc -l)" \
    "$(echo "$bytesTerminal / 1024" | bc -l)" "$sanitizer")
  echo "$fila"
  filas+=("$fila")
  if [[ ! "$salida" =~ ^[0-9]+$ ]] || [ "$salida" -ge 128 ] || [ "$sanitizer" != 0 ] ||
    [ "${ajenas:-0}" != 0 ] || { [ -n "${esperado:-}" ] && [[ "$error" != *"$esperado"* ]]; }; then
    echo "FALLA: $caso" >&2
    fallas=$((fallas + 1))
  fi
done

tabla=$(
  echo "| case | flow | exit | outcome: the ERROR line of the log | wall s | peak RSS MiB | server told | requests off the list | ESC bytes on terminal+log | log KiB | terminal KiB | sanitizer reports |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${filas[@]}"
)
if [ -n "${HOSTIL_SALIDA:-}" ]; then echo "$tabla" >"$HOSTIL_SALIDA"; fi
echo
echo "$tabla"
if [ -n "${HOSTIL_EXIGIR:-}" ] && [ "$fallas" -gt 0 ]; then exit 1; fi

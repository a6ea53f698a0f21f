#!/usr/bin/env bash
# The Debian package from start to end, as root (CI): built by CPack from the
# normal build, checked by lintian, installed with dpkg, and its /usr/bin/sellomar
# signs a batch on a SoftHSM token that it finds through p11-kit's registry
# alone (no driver path of ours). The package is removed again at the end.
#
#   sudo bash tools/probar_paquete.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "probar_paquete: hace falta root (dpkg -i)" >&2
  exit 1
fi
bash tools/instalar_dependencias.sh
if dpkg-query -W -f='${Status}' sellomar 2>/dev/null | grep -q "install ok installed"; then
  echo "probar_paquete: sellomar ya está instalado en esta máquina; no lo toco" >&2
  exit 1
fi

build=build/normal
cmake --preset normal >/dev/null
cmake --build "$build" --target sellomar paquete_comprimidos servidor_prueba en_terminal

corrida=$(realpath -m "$build/paquete")
rm -rf "$corrida"
mkdir -p "$corrida/docs" "$corrida/home" "$corrida/estado" "$corrida/datos" "$corrida/config"
(cd "$build" && cpack -G DEB -B "$corrida/deb" >/dev/null)
deb=$(ls "$corrida"/deb/sellomar_*.deb)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

# The binary inside is stripped.
dpkg-deb -x "$deb" "$corrida/extraido"
file "$corrida/extraido/usr/bin/sellomar" | tee "$corrida/file.txt"
grep -q ", stripped" "$corrida/file.txt"

echo "== lintian"
lintian --tag-display-limit 0 "$deb" | tee "$corrida/lintian.txt" || true
if grep -q '^E:' "$corrida/lintian.txt"; then
  echo "probar_paquete: lintian informa errores" >&2
  exit 1
fi

instalado=0
servidor=
limpiar() {
  [ -n "$servidor" ] && kill "$servidor" 2>/dev/null || true
  if [ "$instalado" -eq 1 ]; then dpkg -P sellomar >/dev/null || true; fi
}
trap limpiar EXIT

echo "== dpkg -i"
dpkg -i "$deb"
instalado=1
test -x /usr/bin/sellomar
/usr/bin/sellomar --version </dev/null | grep -qx "Sellomar 1.8.0"
# The GTK bridge is a private module below the prefix, where the program looks
# for it; the program itself does not link GTK.
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
modulo="/usr/lib/$arch/sellomar/libsellomar_gtk.so"
test -f "$modulo"
if ldd /usr/bin/sellomar | grep -q 'libgtk-3'; then
  echo "probar_paquete: /usr/bin/sellomar enlaza GTK" >&2
  exit 1
fi
if ldd "$modulo" | grep -q 'not found'; then
  echo "probar_paquete: al módulo GTK le faltan bibliotecas" >&2
  exit 1
fi
# desktop-file-utils' trigger refreshed the desktop database: any user, with
# nothing of their own, gets the agent for kyvfirma:// links.
grep -q '^x-scheme-handler/kyvfirma=.*sellomar.desktop' /usr/share/applications/mimeinfo.cache
respuesta=$(env HOME="$corrida/home" XDG_DATA_HOME="$corrida/datos" \
  XDG_CONFIG_HOME="$corrida/config" xdg-mime query default x-scheme-handler/kyvfirma)
[ "$respuesta" = "sellomar.desktop" ] || { echo "xdg-mime responde '$respuesta'" >&2; exit 1; }

echo "== tanda firmada por /usr/bin/sellomar a través de p11-kit"
test -f /usr/share/p11-kit/modules/softhsm2.module
eval "$(bash tools/provisionar_token.sh "$corrida/token")"
export SOFTHSM2_CONF
for i in 1 2 3; do
  printf 'Resolución municipal N° %d/2026\nSe aprueba lo actuado.\n' "$i" \
    >"$corrida/docs/resolucion-$i.txt"
done
# Plain HTTP on 127.0.0.1: the installed binary trusts only the system's CAs.
"$build/tools/servidor/servidor_prueba" --dir "$corrida/docs" --tanda \
  --diario "$corrida/diario.jsonl" --resumen "$corrida/resumen.txt" \
  --salir-tras-firmas >"$corrida/servidor.out" 2>"$corrida/servidor.err" &
servidor=$!
for _ in $(seq 100); do
  grep -q '^kyvfirma://' "$corrida/servidor.out" 2>/dev/null && break
  sleep 0.1
done
link=$(grep -m1 '^kyvfirma://' "$corrida/servidor.out")

"$build/tools/en_terminal" --limite 120 --responder "PIN del token: " 123456 -- \
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$corrida/home" XDG_STATE_HOME="$corrida/estado" \
  /usr/bin/sellomar "$link"
wait "$servidor" || true
servidor=

log="$corrida/estado/sellomar/sellomar.log"
echo "== log del agente"
cat "$log"
echo "== lo que verificó el servidor"
cat "$corrida/resumen.txt"
grep -q "driver elegido: /usr/lib/$arch/p11-kit-proxy.so" "$log"
grep -q "^3 firmas verificadas" "$corrida/resumen.txt"
[ "$(grep -c '"dat":"SIGS:' "$corrida/diario.jsonl")" -eq 1 ]

echo "== dpkg -P"
dpkg -P sellomar
instalado=0
test ! -e /usr/bin/sellomar
echo "probar_paquete: bien"

#!/usr/bin/env bash
# The GTK dialogs read through AT-SPI, in a D-Bus session of their own:
#   accesibilidad.sh CONDUCTOR lector|grande CARPETA [CAPTURA]
# (see leer_dialogos.py). Exit status 77 (skipped) when a package it needs is
# missing, naming it.
set -u
aqui=$(cd "$(dirname "$0")" && pwd)
faltan=()
[ -x /usr/libexec/at-spi-bus-launcher ] || faltan+=(at-spi2-core)
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || faltan+=(python3-pyatspi)
command -v dbus-run-session >/dev/null || faltan+=(dbus)
command -v Xvfb >/dev/null || faltan+=(xvfb)
command -v xdotool >/dev/null || faltan+=(xdotool)
if [ "$2" = grande ] && ! command -v convert >/dev/null; then faltan+=(imagemagick); fi
if [ ${#faltan[@]} -gt 0 ]; then
  echo "faltan paquetes para leer los diálogos con AT-SPI: ${faltan[*]} (tools/instalar_dependencias.sh): prueba omitida"
  exit 77
fi
# The accessibility bus of this session only; the toolkit's own bridge on.
export NO_AT_BRIDGE=0
unset WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS
# A cap far above a loaded machine's need: each wait inside ends with its
# window or its driver.
exec timeout -k 5 1500 dbus-run-session -- /usr/bin/python3 "$aqui/leer_dialogos.py" "$@"

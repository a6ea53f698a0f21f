#!/usr/bin/env bash
# Installs the Debian packages of one set:
#
#   bash tools/instalar_dependencias.sh demo      # build the agent and run tools/demo.sh
#   bash tools/instalar_dependencias.sh [pruebas] # the above plus every test's tool chain
#
# Only the missing ones are installed; with all of them present nothing runs.
set -euo pipefail

conjunto="${1:-pruebas}"

# Building the agent, its test server and terminal driver, and the demo's
# SoftHSM token (tools/provisionar_token.sh).
demo=(
  build-essential
  cmake
  ninja-build
  pkg-config
  libcurl4-openssl-dev
  libssl-dev
  openssl
  nlohmann-json3-dev
  libexpat1-dev
  libfmt-dev
  libp11-kit-dev
  libgtk-3-dev
  libcpp-httplib-dev
  # The desktop's proxy settings: libproxy, its GNOME settings reader.
  libproxy-dev
  libproxy1v5
  libproxy1-plugin-gsettings
  softhsm2
  opensc
)

# The tests, benchmarks, fuzz targets, static checks and the Debian package,
# on top of the demo's set.
pruebas=(
  git
  time
  file
  bc
  python3
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  # The AppKit panel, compiled and run against GNUstep.
  gnustep-devel
  libgnustep-gui-dev
  gobjc++
  gnustep-back-common
  gnustep-back0.29
  # Fuzzing, sanitizers and clang-tidy.
  clang-19
  libclang-rt-19-dev
  clang-tidy-19
  clang-format
  universal-ctags
  # Drivers through p11-kit's registry; smart-card readers.
  p11-kit
  p11-kit-modules
  opensc-pkcs11
  pcscd
  vsmartcard-vpcd
  iproute2
  # The desktop under a virtual display, the browser, accessibility.
  xvfb
  xdotool
  x11-apps
  x11-utils
  imagemagick
  xdg-utils
  desktop-file-utils
  chromium
  firefox-esr
  # GNOME's proxy settings written by the proxy tests; libproxy's PAC runner.
  libglib2.0-bin
  gsettings-desktop-schemas
  libproxy1-plugin-webkit
  at-spi2-core
  python3-pyatspi
  dbus-x11
  # The Debian package.
  dpkg-dev
  lintian
  fakeroot
)

case "$conjunto" in
  demo) paquetes=("${demo[@]}") ;;
  pruebas) paquetes=("${demo[@]}" "${pruebas[@]}") ;;
  *)
    echo "uso: $0 [demo|pruebas]" >&2
    exit 2
    ;;
esac

faltan=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan+=("$p")
done
if [ ${#faltan[@]} -gt 0 ]; then
  # Installing packages is the only step that needs root.
  como_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "Faltan paquetes (${faltan[*]}); instalalos como root: sudo bash $0 $conjunto" >&2
      exit 1
    fi
    como_root=(sudo)
  fi
  "${como_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${como_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${faltan[@]}" </dev/null
fi

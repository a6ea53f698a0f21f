#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
set -euo pipefail
paquetes=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libexpat1-dev libfmt-dev
  libp11-kit-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  softhsm2 opensc time
  gnustep-devel libgnustep-gui-dev gobjc++ gnustep-back-common gnustep-back0.29
  clang-19 libclang-rt-19-dev clang-tidy-19 clang-format universal-ctags
  libgtk-3-dev p11-kit p11-kit-modules
  xvfb xdotool x11-apps x11-utils imagemagick xdg-utils desktop-file-utils chromium
  dpkg-dev lintian fakeroot file bc
)
faltan=()
for p in "${paquetes[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || faltan+=("$p")
done
if [ ${#faltan[@]} -gt 0 ]; then
  # Installing packages is the only step that needs root.
  como_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "Faltan paquetes (${faltan[*]}); instalalos como root: sudo bash $0" >&2
      exit 1
    fi
    como_root=(sudo)
  fi
  "${como_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${como_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${faltan[@]}" </dev/null
fi

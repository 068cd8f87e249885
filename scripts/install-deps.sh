#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the program.
set -euo pipefail
PKGS=(build-essential cmake pkg-config
      qtbase5-dev qtbase5-private-dev libqt5serialport5-dev qttools5-dev-tools
      libhidapi-dev unzip zip xvfb xauth fonts-dejavu-core
      librsvg2-bin fonts-wqy-microhei clang libclang-rt-14-dev
      dpkg-dev file desktop-file-utils mold imagemagick xdotool)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

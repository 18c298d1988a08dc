#!/bin/bash
# Installs with apt-get only the Debian packages that are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libglib2.0-dev libjson-glib-dev libbluetooth-dev libgtest-dev jq
  dbus bluez python3-dbus python3-gi python3-pytest python3-pytest-xdist
  util-linux mount
  dpkg-dev groff-base man-db bash-completion systemd
  libmosquitto-dev mosquitto mosquitto-clients openssl libssl-dev
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

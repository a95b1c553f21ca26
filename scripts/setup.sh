#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test pellan3 (needs root or sudo when
# something is missing). scripts/scan.sh and scripts/test.sh call it first; with everything
# present it only asks dpkg once and returns.
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          zlib1g-dev libssl-dev liblzma-dev pkg-config libpugixml-dev
          lua5.1 liblua5.1-0-dev libzip-dev libbenchmark-dev
          libarchive-dev osslsigncode openssl hashdeep)
missing=()
installed="$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)"
for p in "${packages[@]}"; do
  grep -qx "$p installed" <<<"$installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

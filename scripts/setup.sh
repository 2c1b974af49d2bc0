#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# A second run installs nothing.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config
  libsqlite3-dev nlohmann-json3-dev libtomlplusplus-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsodium-dev libboost-dev libcurl4-gnutls-dev libre2-dev libicu-dev
  libqrencode-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >&2
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

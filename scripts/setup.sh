#!/usr/bin/env bash
# Installs the Debian packages the kit needs to build and test, when missing.
# Safe to run again: it only calls apt-get when something is not installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libboost-dev libcli11-dev
  libcpp-httplib-dev libtomlplusplus-dev libsqlite3-dev libsodium-dev libssl-dev curl
  qt6-base-dev xvfb xauth x11-utils imagemagick fonts-noto-cjk
  g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  lintian zip unzip dpkg-dev
  valgrind clang libclang-rt-14-dev llvm-14
  libpcsclite-dev pcscd vsmartcard-vpcd python3 iproute2 util-linux sqlite3
  chromium chromium-driver python3-selenium   # the front-desk page's browser test
  python3-pytest python3-jsonschema python3-setuptools python3-pip   # the Python binding, the OpenAPI test
  mono-mcs mono-runtime                      # the .NET binding and its test program
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    sudo=sudo
  else
    sudo=
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

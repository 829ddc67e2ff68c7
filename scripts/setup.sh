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
  wixl msitools                              # the Windows installer (MSI) and its checks
  xz-utils                                   # apt-get source: Debian's SQLite and OpenSSL for the Windows build
  autoconf automake libtool                  # libsodium's build from its Debian source package (Windows)
)

if [[ $(id -u) -ne 0 ]]; then
  sudo=sudo
else
  sudo=
fi

# Source entries (deb-src) for the suites the machine installs from, so that
# `apt-get source` reaches Debian's source packages: the Windows build
# compiles SQLite and OpenSSL from Debian's sources (scripts/*-mingw.sh).
# Each "deb" entry of a Debian archive, one-line or deb822, gets its deb-src
# twin in one file of ours; nothing else of the machine's lists changes.
deb_src=/etc/apt/sources.list.d/keycardkit-deb-src.sources
added_sources=0
if [[ ! -f $deb_src ]] &&
  ! grep -rqsE '^(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  stanzas=$(
    # deb822: every paragraph whose Types has "deb" and whose URIs are Debian's.
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      awk 'BEGIN { RS = ""; FS = "\n" }
           {
             deb = 0; debian = 0; out = ""
             for (i = 1; i <= NF; i++) {
               if ($i ~ /^#/) continue
               if ($i ~ /^Types:/) {
                 if ($i ~ /[ \t]deb([ \t]|$)/) deb = 1
                 $i = "Types: deb-src"
               }
               if ($i ~ /^URIs:.*debian/) debian = 1
               out = out $i "\n"
             }
             if (deb && debian) printf "%s\n", out
           }' "$f"
    done
    # One-line entries: deb [options] URI suite components...
    if [[ -f /etc/apt/sources.list ]]; then
      awk '$1 == "deb" && $0 ~ /debian/ {
             i = 2
             if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
             comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
             printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n\n", $i, $(i + 1), comps
           }' /etc/apt/sources.list
    fi
  )
  if [[ -n $stanzas ]]; then
    echo "setup: adding deb-src entries for Debian's suites in $deb_src"
    printf '%s\n' "$stanzas" | $sudo tee "$deb_src" >/dev/null
    added_sources=1
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif ((added_sources)); then
  $sudo apt-get update -qq
fi

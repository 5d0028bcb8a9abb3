#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests need, only those
# that are missing (one apt-get update, no questions asked).
set -euo pipefail

packages=(
  cmake make g++ libgtest-dev   # host build and unit tests
  g++-mingw-w64-x86-64          # Windows cross build (gcc, g++, windres)
  wine wine64                   # runs the Windows binaries
  xvfb xdotool                  # a display for message boxes, and answering them
  python3                       # image generation and the Wine test harness
  openssl osslsigncode          # test certificate, Authenticode signatures of the driver package
  gcab                          # attestation CAB of a signed release (scripts/sign-release.sh)
  clang-14 libclang-rt-14-dev   # the fuzz preset: libFuzzer with ASan and UBSan
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y "${missing[@]}"

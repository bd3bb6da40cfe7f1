#!/usr/bin/env bash
# Installs what building, testing and running the project need, from
# Debian's packages. Safe to run again; installs only what is missing.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config googletest libgtest-dev
          libbenchmark-dev libasio-dev libcli11-dev libmosquitto-dev mosquitto libzmq3-dev openssl)
windows_packages=(g++-mingw-w64-i686-posix wine wine32:i386)

want_windows=1
[ "${TARN_SKIP_WINDOWS:-0}" = 1 ] && want_windows=0

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$want_windows" = 1 ]; then
  for p in "${windows_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ "$want_windows" = 1 ] && ! dpkg --print-foreign-architectures | grep -q i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

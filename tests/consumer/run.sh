#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a host
# program against it twice: through the CMake package and through
# pkg-config.
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
export PKG_CONFIG_PATH="$(dirname "$(find "$work/prefix" -name tarnlclient61.pc | head -1)")"
libdir=$(pkg-config --variable=libdir tarnlclient61)
c++ -std=c++17 "$src/host.cpp" -o "$work/host-pc" $(pkg-config --cflags --libs tarnlclient61 peldg61)
# A port nobody listens on, and a search path without the launcher.
port=$(( 20000 + RANDOM % 20000 ))
for exe in "$work/cmake/host" "$work/host-pc"; do
  out=$(PATH=/usr/bin:/bin LD_LIBRARY_PATH="$libdir" timeout 30 "$exe" "$port")
  echo "$out"
  [ "$out" = "no LServer: the client reported it" ] || { echo "unexpected output from $exe"; exit 1; }
done

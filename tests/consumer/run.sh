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
# The host installs a diagnostics sink: the client's package alone must link it.
c++ -std=c++17 "$src/host.cpp" -o "$work/host-pc" $(pkg-config --cflags --libs tarnlclient61)
prefix=$work/prefix
# Only the project's own folders under include/.
folders=$(cd "$prefix/include" && ls -A | tr '\n' ' ')
[ "$folders" = "peldg61 tarnlclient61 tarnmsg61 " ] || { echo "include/ holds: $folders"; exit 1; }
# One version: the SONAME's number is the package's major version.
lib=$(ls "$libdir"/libtarnlclient61.so.*.*.* | head -1)
major=$(pkg-config --modversion tarnlclient61 | cut -d. -f1)
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libtarnlclient61.so.$major" ] || { echo "SONAME $soname for version $major"; exit 1; }
# The client's own helpers are not part of its exported surface.
if nm -DC --defined-only "$lib" | grep -E 'StoreLinkDown|StateEpoch|BuildAndSend|bLServerIsOurs'; then
  echo "private members exported"; exit 1
fi
# man finds the pages beside the programs on the search path.
if [ -x "$prefix/bin/tarn" ] && command -v man >/dev/null; then
  page=$(PATH="$prefix/bin:/usr/bin:/bin" MANPATH= man -w tarn)
  case "$page" in "$prefix"/*) ;; *) echo "man tarn found $page"; exit 1 ;; esac
  PATH="$prefix/bin:/usr/bin:/bin" MANPATH= man -P cat tarn 2>/dev/null | grep -q "tarn notify" || { echo "man tarn"; exit 1; }
fi
# A port nobody listens on, and a search path without the launcher.
port=$(( 20000 + RANDOM % 20000 ))
for exe in "$work/cmake/host" "$work/host-pc"; do
  out=$(PATH=/usr/bin:/bin LD_LIBRARY_PATH="$libdir" timeout 30 "$exe" "$port")
  echo "$out"
  [ "$out" = "no LServer: the client reported it" ] || { echo "unexpected output from $exe"; exit 1; }
done

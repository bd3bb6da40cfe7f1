#!/usr/bin/env bash
# Installs what building, testing and running the project need, from
# Debian's packages. Safe to run again; installs only what is missing.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config googletest libgtest-dev
          libbenchmark-dev libasio-dev libcli11-dev libmosquitto-dev mosquitto libzmq3-dev openssl
          help2man man-db libsystemd-dev systemd debhelper lintian iproute2)
windows_packages=(g++-mingw-w64-i686-posix wine wine32:i386 nsis make perl)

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
# The cluster and many-machine tests: the clustered brokers (RabbitMQ with
# its MQTT plugin, the engine of record; NATS), namespaces and packet
# filters. Optional: setup goes on without them, and those tests
# say that they are skipped.
cluster_packages=(rabbitmq-server nats-server nftables iproute2 python3)
cluster_missing=()
for p in "${cluster_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || cluster_missing+=("$p")
done

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$want_windows" = 1 ] && ! dpkg --print-foreign-architectures | grep -q i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#cluster_missing[@]} -gt 0 ]; then
  [ ${#missing[@]} -gt 0 ] || $sudo apt-get update -q || true
  for p in "${cluster_missing[@]}"; do
    $sudo apt-get install -y -q --no-install-recommends "$p" ||
      echo "setup: $p could not be installed; the tests that need it are skipped" >&2
  done
fi

# The Windows LServer links libmosquitto, and libmosquitto OpenSSL for TLS,
# which Debian builds for Linux only: the Windows build compiles both from
# Debian's own source packages. They are fetched once into .deps/ through a
# private sources list and state folder, so the machine's apt configuration
# stays as it is.
fetch_source() {  # package, a file the unpacked source has
  local root deps
  root=$(cd "$(dirname "$0")/.." && pwd)
  deps=$root/.deps
  if compgen -G "$deps/$1-*/$2" >/dev/null; then return 0; fi
  command -v dpkg-source >/dev/null || $sudo apt-get install -y -q --no-install-recommends dpkg-dev
  local apt=$deps/apt codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
  # deb-src entries for the machine's own Debian entries (same URIs, suites, components).
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
    awk -v c="$codename" '$2 ~ ("^" c "(-updates|-security)?$") {print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $1 " " $2 " " $3}' |
    sort -u >"$apt/sources.list"
  if [ ! -s "$apt/sources.list" ]; then
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main" \
      >"$apt/sources.list"
  fi
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
              -o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
              -o "Dir::State::status=/var/lib/dpkg/status")
  apt-get "${opts[@]}" update -q
  # The newest version first; an older one when a mirror lacks a file of it.
  local v
  for v in $(apt-cache "${opts[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -urV); do
    (cd "$deps" && apt-get "${opts[@]}" source -q "$1=$v") && break
  done
  compgen -G "$deps/$1-*/$2" >/dev/null || { echo "$1 source: not unpacked" >&2; return 1; }
}
if [ "$want_windows" = 1 ]; then
  fetch_source mosquitto CMakeLists.txt
  fetch_source openssl Configure
fi

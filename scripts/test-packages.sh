#!/usr/bin/env bash
# The Debian packages, made from an existing build (the tests' release
# build): builds them, lints them, then installs them into this machine's
# /usr as seen from private namespaces (an overlay over /usr, /etc and /var,
# no network but loopback, a host name of its own), runs `tarn demo`, builds
# and runs the examples against /usr through the CMake package and
# pkg-config, and purges them to nothing. Nobody else on the machine sees
# the installed files; everything is gone when the namespaces end.
#   test-packages.sh BUILD   (BUILD configured with -DCMAKE_INSTALL_PREFIX=/usr -DTARN_DEBUG_INFO=ON)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --inside ]; then
  # Runs as PID 1 of the namespaces; every process it leaves ends with it.
  work=$2 debs=$3
  for d in usr etc var; do
    mkdir -p "$work/$d.up" "$work/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$work/$d.up,workdir=$work/$d.work" "/$d"
  done
  ip link set lo up
  # A stock Debian host: the host name resolves to 127.0.1.1.
  hostname tarn-package-test
  printf '127.0.0.1 localhost\n127.0.1.1 tarn-package-test\n' >/etc/hosts
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run PATH=/usr/bin:/bin:/usr/sbin:/sbin
  unset XDG_STATE_HOME XDG_CONFIG_HOME TARN_LSERVER_PORT PELDG_TRACE PELDG_DUMP
  mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
  fail() { echo "packages: $*" >&2; exit 1; }

  dpkg -i "$debs"/*.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
  pkgs=$(for d in "$debs"/*.deb; do dpkg-deb -f "$d" Package; done)
  for p in $pkgs; do dpkg -L "$p"; done | sort -u >"$work/files"

  # The programs and the docs.
  [ "$(command -v tarn)" = /usr/bin/tarn ] || fail "tarn is not /usr/bin/tarn"
  ldd /usr/bin/lserver /usr/bin/tarn /usr/bin/jvhost61 | grep -q "not found" && fail "a library is missing"
  [ -f /usr/share/doc/tarn/copyright ] && [ -f /usr/share/doc/tarn/changelog.gz ] && [ -f /usr/share/doc/tarn/lserver.md.gz ] ||
    fail "docs missing from /usr/share/doc/tarn"
  [ "$(man -w tarn)" = /usr/share/man/man1/tarn.1.gz ] || fail "man tarn"
  for page in tarn lserver jvhost61; do
    sections=$(MANWIDTH=80 man -P cat "$page" 2>/dev/null | grep -E '^[A-Z][A-Z ]+$' | tr '\n' ,)
    for s in "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
      case ",$sections" in *",$s,"*) ;; *) fail "man $page has no $s (has $sections)" ;; esac
    done
  done

  lservers() { grep -lx lserver /proc/[0-9]*/comm 2>/dev/null | wc -l; }
  demo() {
    timeout 60 tarn demo >"$work/demo.out" 2>&1 || { cat "$work/demo.out"; fail "tarn demo failed"; }
    grep -q '"goodbye"' "$work/demo.out" || { cat "$work/demo.out"; fail "tarn demo: no broadcasts"; }
  }

  # The installed socket unit, used as systemd uses it: the LServer it
  # starts is the one the clients reach (no second one launched).
  python3 "$root/scripts/socket-activate.py" /usr/lib/systemd/user/lserver.socket \
    /usr/lib/systemd/user/lserver.service >"$work/activated.pid" 2>"$work/activated.log"
  activated=$(cat "$work/activated.pid")
  for _ in $(seq 100); do tarn status >/dev/null 2>&1 && break; sleep 0.05; done
  demo
  serving=$(tarn status --json | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
  [ "$serving" = "$activated" ] && [ "$(lservers)" = 1 ] && grep -q "listening at 0.0.0.0:7061" "$work/activated.log" ||
    { cat "$work/activated.log"; fail "the socket-activated LServer ($activated) is not the one serving (${serving:-none}; $(lservers) running)"; }

  # The examples as the -dev package ships them, through find_package from
  # /usr without any path given.
  ex=/usr/share/doc/libtarnlclient61-dev/examples
  [ -f "$ex/state_host.cpp" ] || fail "no examples in $ex"
  cmake -S "$ex" -B "$work/examples" >"$work/examples.log" 2>&1 &&
    cmake --build "$work/examples" >>"$work/examples.log" 2>&1 || { cat "$work/examples.log"; fail "examples do not build"; }
  # and the minimal one through pkg-config.
  c++ -std=c++17 "$ex/minimal_host.cpp" -o "$work/minimal_pc" $(pkg-config --cflags --libs tarnlclient61) ||
    fail "pkg-config host does not build"
  for host in "$work/examples/minimal_host" "$work/minimal_pc"; do
    timeout 20 tarn listen -q -r demo -C 1 -W 15 >"$work/got" &
    listener=$!
    # The listener is in once the LServer has its session.
    for _ in $(seq 100); do tarn status --json 2>/dev/null | grep -q '"repository":"demo"[^}]*"state":"BLOCAL"' && break; sleep 0.1; done
    timeout 20 "$host" 7061 "hello from $(basename "$host")" || fail "$host failed"
    wait "$listener" || fail "the listener did not receive $(basename "$host")'s notification"
    [ "$(cat "$work/got")" = "hello from $(basename "$host")" ] || fail "listener got: $(cat "$work/got")"
  done
  timeout 20 "$work/examples/diagnostics_host" 7061 >"$work/diag.out" || { cat "$work/diag.out"; fail "diagnostics_host"; }
  # and reports a port nobody serves, with no launcher to start one.
  if PATH=/nowhere timeout 20 "$work/examples/diagnostics_host" 7199 >"$work/diag.out" 2>&1; then
    cat "$work/diag.out"; fail "diagnostics_host did not report the missing LServer"
  fi

  # The state host follows its link until tarn stop ends it, with the LServer.
  timeout 30 "$work/examples/state_host" 7061 >"$work/state.out" 2>&1 &
  watcher=$!
  for _ in $(seq 100); do grep -q "state BLOCAL (the LServer sent it)" "$work/state.out" && break; sleep 0.05; done
  tarn stop >/dev/null || fail "tarn stop failed"
  wait "$watcher" || { cat "$work/state.out"; fail "state_host failed"; }
  grep -q "state BINOP (the LServer closed the link)" "$work/state.out" || { cat "$work/state.out"; fail "state_host"; }
  [ "$(lservers)" = 0 ] || fail "an LServer runs after tarn stop"
  # then the demo launches one through jvhost61.
  grep -q "stop requested through the control socket" "$work/activated.log" || fail "the LServer's log has no stop"
  demo
  [ "$(lservers)" = 1 ] || fail "tarn demo launched no LServer"
  tarn stop >/dev/null || fail "tarn stop failed"

  # Purged to nothing.
  dpkg --purge $pkgs >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge failed"; }
  left=$(dpkg-query -W -f='${Package} ${Status}\n' $pkgs 2>/dev/null | grep -v "not-installed" || true)
  [ -z "$left" ] || fail "still known to dpkg: $left"
  while read -r f; do
    [ -e "$f" ] && [ ! -d "$f" ] && fail "left after purge: $f"
  done <"$work/files"
  stray=$(cd "$work/usr.up" && find . ! -type d | head -5)
  [ -z "$stray" ] || fail "left under /usr after purge: $stray"
  exit 0
fi

build=$(cd "${1:?usage: test-packages.sh BUILD}" && pwd)
grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt" &&
  grep -q '^TARN_DEBUG_INFO:BOOL=ON$' "$build/CMakeCache.txt" ||
  { echo "packages: $build must be configured with -DCMAKE_INSTALL_PREFIX=/usr -DTARN_DEBUG_INFO=ON" >&2; exit 1; }
debs=$build/debs
rm -rf "$debs" && mkdir -p "$debs"
start=$(date +%s)
# debian/rules works in the source tree: the tree's build stamps and
# staging folders are cleaned again afterwards.
(cd "$root" && TARN_BUILD=$build TARN_DEB_OUT=$debs debian/rules binary) >"$debs/build.log" 2>&1 ||
  { tail -40 "$debs/build.log"; echo "packages: debian/rules binary failed" >&2; exit 1; }
(cd "$root" && TARN_BUILD=$build debian/rules clean) >>"$debs/build.log" 2>&1
ls "$debs"/*.deb | sed 's|.*/|built |'

# Errors and warnings fail (the reasons for what is left are in the
# packages' lintian overrides); informational tags are shown.
lint=0
lintian --display-info --fail-on error,warning "$debs"/*.deb >"$debs/lintian.log" 2>&1 || lint=1
grep -v "running with root" "$debs/lintian.log" | sort | uniq -c || true
[ "$lint" = 0 ] || { echo "packages: lintian found errors or warnings" >&2; exit 1; }

work=$(mktemp -d /tmp/tarn-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
if ! timeout 240 unshare --mount --net --uts --pid --fork --mount-proc --propagation private \
       bash "$0" --inside "$work" "$debs"; then
  echo "packages: the install test failed" >&2
  exit 1
fi
echo "packages: built, linted, installed, run and purged in $(( $(date +%s) - start )) s"

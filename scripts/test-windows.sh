#!/usr/bin/env bash
# The 32-bit Windows build under Wine. Builds the DLLs, the programs and the
# Windows test programs with the mingw-w64 toolchain into build-ci/windows
# and installs them into build-ci/windows/install; then, in a network
# namespace that holds only loopback (Wine resolves the host name to
# loopback there, and nothing it starts can reach a network):
#   1. the test suite through Wine;
#   2. a Windows host program against the Linux LServer, and a C host
#      exchanging broadcasts with tarn.exe;
#   3. tarn.exe demo from the installed bin/: it finds nobody, launches
#      jvhost61.exe, which starts lserver.exe, and two clients exchange
#      broadcasts; the log and the configuration are where Windows keeps them;
#   4. tarn.exe listen and tarn.exe notify in two processes;
#   5. the control pipe of a Windows LServer: tarn.exe status, monitor and
#      verbose, and what its access list lets in;
#   6. a Windows LServer and a Linux LServer linked through a Linux
#      mosquitto, broadcasts both ways.
# Every step is bounded in time; every process is ended by its pid or ends
# by itself (idle exit, --timeout, timeout).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-ci/windows
inst=$build/install
linux_bin=${TARN_LINUX_BIN:-$root/build-ci/release/bin}
export WINEARCH=win32 WINEPREFIX=$build/wine32 WINEDEBUG=-all
export DISPLAY=   # console programs only; no window may wait for an X server

if [ "${TARN_IN_NETNS:-0}" != 1 ]; then
  echo "=== windows ==="
  jobs=$(nproc)
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" -j"$jobs"
  rm -rf "$inst"
  cmake --install "$build" --prefix "$inst" >/dev/null
  for f in tarnlclient61.dll tarnmsg61.dll peldg61.dll mosquitto.dll libstdc++-6.dll libgcc_s_dw2-1.dll \
           libwinpthread-1.dll lserver.exe jvhost61.exe tarn.exe; do
    [ -f "$inst/bin/$f" ] || { echo "the installation lacks bin/$f" >&2; exit 1; }
  done
  [ -x "$linux_bin/lserver" ] && [ -x "$linux_bin/tarn" ] ||
    { echo "no Linux lserver and tarn in $linux_bin (the Linux release build makes them)" >&2; exit 1; }
  if ! unshare -n true 2>/dev/null; then
    echo "cannot make a network namespace (needs root or user namespaces): the Windows run needs one" >&2
    exit 1
  fi
  # Wine makes sockets in its wineserver: one left from a run outside the
  # namespace would make them there. This prefix is the script's own.
  timeout 30 wineserver -k 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
  exec timeout -k 10 900 unshare -n env TARN_IN_NETNS=1 bash "$0"
fi

ip link set lo up
work=$build/run
rm -rf "$work"
mkdir -p "$work"
pids=()
windows_logs=()   # logs of Windows LServers, which name their Windows pids
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # What the launches started (Windows pids from their logs), then this
  # prefix's server with what is left of its programs.
  for p in $(sed -n 's/.* lserver\[\([0-9]*\)\] .*listening at.*/\1/p' "${windows_logs[@]}" 2>/dev/null | sort -u); do
    timeout 20 wine taskkill /F /PID "$p" >/dev/null 2>&1 || true
  done
  timeout 30 wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "windows: FAILED: $*" >&2
  exit 1
}
wait_for() {  # file, fixed text, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
wine_run() { timeout 60 "$root/cmake/wine-run.sh" "$@"; }

# The prefix, made once (a few seconds); Wine asks no questions without a display.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wineboot -i </dev/null >/dev/null 2>&1
  timeout 60 wineserver -w || true
fi
# One server for the whole run, inside the namespace, gone by itself 10 s
# after the last program.
wineserver -p10 >/dev/null 2>&1 || true

echo "=== windows: the test suite under Wine ==="
# Wine (8.0) does not make a write on an append-only handle atomic against
# another process appending to the same file, as Windows does, so the
# diagnostics library's two-process append test tears lines here.
wine_only_excluded='^PeldgEnvironment\.TraceFileGetsWholePrefixedLinesAppended$'
echo "not run under Wine (Wine's appends from two processes are not atomic): $wine_only_excluded"
# One wineserver serves every Windows program: more runs at once than a few
# only queue behind it, and the timing tests then miss their bounds.
wine_jobs=$(nproc)
[ "$wine_jobs" -gt 6 ] && wine_jobs=6
timeout 480 ctest --test-dir "$build" -j"$wine_jobs" --output-on-failure --timeout 120 -E "$wine_only_excluded" \
  | tee "$build/ctest.log"

echo "=== windows host against the Linux LServer ==="
# Nobody else uses this namespace's ports.
"$linux_bin/lserver" --address 127.0.0.1 --port 17100 --idle-exit 20 --log "$work/linux-winhost.log" </dev/null &
pids+=($!)
wait_for "$work/linux-winhost.log" "listening at" 10 || fail "the Linux LServer did not start"
wine_run "$build/bin/tarn_winhost.exe" 17100 || { cat "$work/linux-winhost.log" >&2; fail "windows host"; }
echo "windows host: passed"

echo "=== windows: a C host (mingw's C compiler alone) and tarn.exe exchange broadcasts ==="
"$root/client/chost/exchange.sh" "$work/exchange-c" "$linux_bin/lserver" "wine $inst/bin/tarn.exe" \
  wine "$build/bin/tarn_chost.exe" || fail "C host exchange"

# The installed bin/, as a user would copy it.
bin=$inst/bin
localapp=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local | head -1)
roaming=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming | head -1)
launched_log=$localapp/tarn/lserver.log
windows_logs+=("$launched_log" "$work/demo-launched.log" "$work/pair-launched.log" "$work/win-net.log")
export TARN_LSERVER_IDLE_EXIT=5   # every launched LServer ends by itself

echo "=== windows: tarn.exe demo launches the LServer ==="
rm -f "$launched_log"
mkdir -p "$roaming/tarn"
printf '# read from the roaming application data\nmax_brokers = 4\n' >"$roaming/tarn/lserver.conf"
wine_run "$bin/tarn.exe" demo --port 17200 >"$work/demo.out" 2>&1 || { cat "$work/demo.out" >&2; fail "tarn.exe demo"; }
cp "$launched_log" "$work/demo-launched.log" 2>/dev/null || fail "no log at $launched_log"
for text in '"hello, everyone in demo"' '"build finished (for clients with target build)"' '"goodbye"'; do
  grep -qF -- "$text" "$work/demo.out" || { cat "$work/demo.out" >&2; fail "the demo's listener lacks $text"; }
done
grep -q 'listening at 127\.0\.0\.1:17200' "$work/demo-launched.log" || fail "the launched LServer's log: $(cat "$work/demo-launched.log")"
# (the log escapes each backslash of the path)
grep -q 'configuration .*AppData.*Roaming.*tarn.*lserver\.conf: 0 broker' "$work/demo-launched.log" ||
  fail "the launched LServer did not read %APPDATA%\\tarn\\lserver.conf: $(cat "$work/demo-launched.log")"
rm -f "$roaming/tarn/lserver.conf"
echo "demo: passed"

echo "=== windows: tarn.exe listen and tarn.exe notify in two processes ==="
rm -f "$launched_log"
timeout 60 wine "$bin/tarn.exe" listen --port 17300 --repos pair --count 2 --timeout 40 \
  >"$work/pair-listen.out" 2>"$work/pair-listen.err" </dev/null &
listener=$!
pids+=($listener)
wait_for "$work/pair-listen.err" "listening on port 17300" 30 || { cat "$work/pair-listen.err" >&2; fail "tarn.exe listen"; }
wine_run "$bin/tarn.exe" notify --port 17300 --repos pair --all "first from notify" || fail "tarn.exe notify"
wine_run "$bin/tarn.exe" notify --port 17300 --repos pair --all --local "second from notify" || fail "tarn.exe notify --local"
wait "$listener" || { cat "$work/pair-listen.err" >&2; fail "tarn.exe listen did not get two broadcasts"; }
cp "$launched_log" "$work/pair-launched.log" 2>/dev/null || true
tr -d '\r' <"$work/pair-listen.out" >"$work/pair-listen.txt"   # Windows ends lines with CR LF
grep -qxF "first from notify" "$work/pair-listen.txt" && grep -qxF "second from notify" "$work/pair-listen.txt" ||
  { cat "$work/pair-listen.out" >&2; fail "tarn.exe listen printed other texts"; }
echo "listen and notify: passed"

echo "=== windows: the control pipe (status, monitor, verbose; who may open it) ==="
timeout 90 wine "$bin/lserver.exe" --address 127.0.0.1 --port 17500 --idle-exit 20 --log "Z:$work/ctl.log" \
  </dev/null >/dev/null 2>&1 &
pids+=($!)
windows_logs+=("$work/ctl.log")
wait_for "$work/ctl.log" "listening at" 30 || fail "the Windows LServer did not start"
grep -q "no control" "$work/ctl.log" && fail "no control pipe: $(cat "$work/ctl.log")"
timeout 60 wine "$bin/tarn.exe" listen --port 17500 --repos ctl --count 1 --timeout 40 \
  >"$work/ctl-listen.out" 2>"$work/ctl-listen.err" </dev/null &
ctl_listener=$!
pids+=($ctl_listener)
wait_for "$work/ctl-listen.err" "listening on port 17500" 30 || { cat "$work/ctl-listen.err" >&2; fail "tarn.exe listen"; }
timeout 60 wine "$bin/tarn.exe" monitor --port 17500 >"$work/ctl-monitor.out" 2>&1 </dev/null &
pids+=($!)
wait_for "$work/ctl-monitor.out" "monitor started" 30 || { cat "$work/ctl-monitor.out" >&2; fail "tarn.exe monitor"; }
wine_run "$bin/tarn.exe" status --port 17500 >"$work/ctl-status.out" 2>&1 || { cat "$work/ctl-status.out" >&2; fail "tarn.exe status"; }
tr -d '\r' <"$work/ctl-status.out" | grep -qE '^[0-9]+ +127\.0\.0\.1:[0-9]+ +- +ctl +- +BLOCAL' ||
  { cat "$work/ctl-status.out" >&2; fail "tarn.exe status does not list the listener's session"; }
wine_run "$bin/tarn.exe" status --json --port 17500 | grep -qF '"repository":"ctl"' || fail "tarn.exe status --json"
wine_run "$bin/tarn.exe" verbose on --port 17500 | grep -q "verbose on" || fail "tarn.exe verbose on"
wait_for "$work/ctl.log" "verbose log on" 10 || fail "the LServer's log lacks the verbose switch"
wine_run "$bin/tarn.exe" notify --port 17500 --repos ctl --all "through the control test" || fail "tarn.exe notify"
wait "$ctl_listener" || { cat "$work/ctl-listen.err" >&2; fail "the listener got nothing"; }
wait_for "$work/ctl-monitor.out" 'NotifyAll "through the control test"' 10 ||
  { cat "$work/ctl-monitor.out" >&2; fail "tarn.exe monitor did not see the notification"; }
wine_run "$build/bin/tarn_pipe_probe.exe" 17500 >"$work/ctl-probe.out" 2>&1 || { cat "$work/ctl-probe.out" >&2; fail "the control pipe's access"; }
tr -d '\r' <"$work/ctl-probe.out"
if wine_run "$bin/tarn.exe" status --port 17501 >"$work/ctl-none.out" 2>&1; then fail "tarn.exe status found an LServer on port 17501"; fi
grep -q "no LServer answers on port 17501" "$work/ctl-none.out" || fail "tarn.exe status on a free port: $(cat "$work/ctl-none.out")"
echo "control pipe: passed"

echo "=== windows and Linux LServers through a Linux mosquitto ==="
if [ ! -x /usr/sbin/mosquitto ]; then
  echo "no /usr/sbin/mosquitto (Debian package mosquitto): skipped"
  exit 0
fi
printf 'listener 17400 127.0.0.1\nallow_anonymous true\n' >"$work/mosquitto.conf"
timeout 120 /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_for "$work/mosquitto.log" "Opening ipv4 listen socket on port 17400" 10 || fail "mosquitto did not start"
broker=127.0.0.1:17400
"$linux_bin/lserver" --address 127.0.0.1 --port 17410 --idle-exit 20 --log "$work/linux-net.log" </dev/null &
pids+=($!)
timeout 90 wine "$bin/lserver.exe" --address 127.0.0.1 --port 17420 --idle-exit 20 --log "Z:$work/win-net.log" \
  </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_for "$work/linux-net.log" "listening at" 10 || fail "the Linux LServer did not start"
wait_for "$work/win-net.log" "listening at" 30 || fail "the Windows LServer did not start"
common=(--repos net --server "$broker" --state BNET)
timeout 60 "$linux_bin/tarn" listen --port 17410 "${common[@]}" --count 2 --timeout 40 \
  >"$work/net-linux.out" 2>"$work/net-linux.err" </dev/null &
linux_listener=$!
pids+=($linux_listener)
timeout 60 wine "$bin/tarn.exe" listen --port 17420 "${common[@]}" --count 2 --timeout 40 \
  >"$work/net-win.out" 2>"$work/net-win.err" </dev/null &
win_listener=$!
pids+=($win_listener)
# Both listeners' sessions on the network: their repository is subscribed.
wait_for "$work/linux-net.log" "-> BNET" 20 || fail "the Linux LServer's link: $(cat "$work/linux-net.log")"
wait_for "$work/win-net.log" "-> BNET" 30 || fail "the Windows LServer's link: $(cat "$work/win-net.log")"
timeout 30 "$linux_bin/tarn" notify --port 17410 "${common[@]}" --all "from linux" || fail "Linux tarn notify"
wine_run "$bin/tarn.exe" notify --port 17420 "${common[@]}" --all "from windows" || fail "tarn.exe notify"
wait "$win_listener" || { cat "$work/net-win.err" "$work/win-net.log" >&2; fail "the Windows listener did not get both"; }
wait "$linux_listener" || { cat "$work/net-linux.err" "$work/linux-net.log" >&2; fail "the Linux listener did not get both"; }
for f in net-linux.out net-win.out; do
  grep -qF "from linux" "$work/$f" && grep -qF "from windows" "$work/$f" || { cat "$work/$f" >&2; fail "$f"; }
done
echo "network link: passed"
echo "windows: all passed"

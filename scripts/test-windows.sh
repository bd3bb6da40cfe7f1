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
#   6. the installer, silent: the LServer started as at logon from the
#      installed folder, tarn.exe demo, status and stop there, and a silent
#      uninstall that leaves no file and no registry entry;
#   7. a Windows LServer (over TLS, mqtts://) and a Linux LServer (plain)
#      linked through a Linux mosquitto, broadcasts both ways; a broker
#      certificate the Windows LServer has no trust for gives no link.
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

echo "=== windows: the control pipe (status, monitor, verbose, stop; who may open it) ==="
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

echo "=== windows: the installer, silent, for this user; the uninstaller leaves nothing ==="
t0=$SECONDS
setup=$build/tarn-setup.exe
cmake --build "$build" --target installer >/dev/null
cp "$build"/tarn-*-setup.exe "$setup"
# The prefix's files (but Windows' own) and every registry line naming tarn.
# The uninstaller runs from a copy of itself in %TEMP%\~nsuN.tmp, deleted at
# the next restart; its empty folder stays (NSIS asks for the folder to go
# before the file).
snapshot() {
  (cd "$WINEPREFIX/drive_c" && find . -path ./windows -prune -o -path './users/*/Temp/~nsu*.tmp' -empty -prune -o -print | sort)
  grep -ih 'tarn' "$WINEPREFIX"/*.reg || true
}
rm -rf "$localapp/tarn"   # the earlier launches' logs (copied into $work)
settle() {  # ends the server, which writes the registry files out, and starts one again
  timeout 30 wineserver -k 2>/dev/null || true
  timeout 30 wineserver -w 2>/dev/null || true
  wineserver -p10 >/dev/null 2>&1 || true
}
settle
snapshot >"$work/before.txt"
wine_run "$setup" /S || fail "silent install"
dir=$localapp/Programs/Tarn
for f in lserver.exe jvhost61.exe tarn.exe uninstall.exe tarnlclient61.dll mosquitto.dll libstdc++-6.dll; do
  [ -f "$dir/$f" ] || fail "the installer did not install $f"
done
run=$(wine_run reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v 'Tarn LServer' | tr -d '\r' |
      sed -n 's/.*REG_SZ *//p')
[ -n "$run" ] || fail "no Run entry for the LServer"
# The logon start, as Windows makes it: the entry's command line, launcher and class.
unset TARN_LSERVER_IDLE_EXIT   # stays, as started at logon (the namespace's port 7061 is ours)
launcher=$(printf '%s' "$run" | sed -n 's/^"\([^"]*\)" .*/\1/p')
class=${run##*\" }
[ "$launcher" = 'C:\users\'"$(basename "$(dirname "$(dirname "$localapp")")")"'\AppData\Local\Programs\Tarn\jvhost61.exe' ] ||
  fail "the Run entry starts $run"
rm -f "$launched_log"
wine_run "$launcher" "$class" || fail "the Run entry's launcher"
windows_logs+=("$work/installed-launched.log")
wait_for "$launched_log" "listening at" 30 || fail "the installed LServer did not start"
cp "$launched_log" "$work/installed-launched.log"
timeout 60 wine "$dir/tarn.exe" listen --repos installed --count 1 --timeout 40 \
  >"$work/inst-listen.out" 2>"$work/inst-listen.err" </dev/null &
inst_listener=$!
pids+=($inst_listener)
wait_for "$work/inst-listen.err" "listening on port 7061" 30 || { cat "$work/inst-listen.err" >&2; fail "installed tarn.exe listen"; }
wine_run "$dir/tarn.exe" demo >"$work/inst-demo.out" 2>&1 || { cat "$work/inst-demo.out" >&2; fail "installed tarn.exe demo"; }
wine_run "$dir/tarn.exe" status >"$work/inst-status.out" 2>&1 || { cat "$work/inst-status.out" >&2; fail "installed tarn.exe status"; }
tr -d '\r' <"$work/inst-status.out" | grep -qE '^[0-9]+ +127\.0\.0\.1:[0-9]+ +- +installed +- +BLOCAL' ||
  { cat "$work/inst-status.out" >&2; fail "tarn.exe status does not list the listener's session"; }
wine_run "$dir/tarn.exe" notify --repos installed --all "to the installed one" || fail "installed tarn.exe notify"
wait "$inst_listener" || fail "the installed listener got nothing"
windows_pid=$(sed -n 's/.* lserver\[\([0-9]*\)\] .*listening at.*/\1/p' "$work/installed-launched.log" | head -1)
wine_run "$dir/tarn.exe" stop >"$work/inst-stop.out" 2>&1 || { cat "$work/inst-stop.out" >&2; fail "tarn.exe stop"; }
tr -d '\r' <"$work/inst-stop.out" | grep -qxF "stopped the LServer on port 7061 (pid $windows_pid)" ||
  fail "tarn.exe stop: $(cat "$work/inst-stop.out")"
grep -q "stop requested through the control" "$localapp/tarn/lserver.log" || fail "the LServer's log lacks the stop"
wine_run "$dir/tarn.exe" status >/dev/null 2>&1 && fail "the installed LServer did not stop"
wine_run "$dir/uninstall.exe" /S || fail "silent uninstall"
# The uninstaller runs from a copy of itself and returns at once; the copy
# is deleted at the next restart (a pending rename), as Windows does it.
for ((i = 0; i < 300; i++)); do [ -e "$dir" ] || break; sleep 0.1; done
sleep 0.5   # the uninstaller's copy ends
timeout 60 wineboot -r >/dev/null 2>&1 || fail "wineboot -r"
settle
snapshot >"$work/after.txt"
diff "$work/before.txt" "$work/after.txt" >"$work/left.txt" || { cat "$work/left.txt" >&2; fail "the uninstaller left these behind"; }
echo "installer: passed ($((SECONDS - t0)) s)"

echo "=== windows and Linux LServers through a Linux mosquitto ==="
if [ ! -x /usr/sbin/mosquitto ]; then
  echo "no /usr/sbin/mosquitto (Debian package mosquitto): skipped"
  exit 0
fi
# One broker, a plain listener for the Linux side and a TLS one (a test
# CA's certificate for 127.0.0.1 and localhost) for the Windows side.
tls=$work/tls
mkdir -p "$tls"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$tls/ext"
openssl ecparam -name prime256v1 -out "$tls/p256" 2>/dev/null
openssl req -x509 -newkey "ec:$tls/p256" -nodes -keyout "$tls/ca.key" -out "$tls/ca.crt" -days 2 \
  -subj "/CN=tarn test CA" 2>/dev/null
openssl req -newkey "ec:$tls/p256" -nodes -keyout "$tls/srv.key" -out "$tls/srv.csr" -subj "/CN=localhost" 2>/dev/null
openssl x509 -req -in "$tls/srv.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -out "$tls/srv.crt" \
  -days 2 -extfile "$tls/ext" 2>/dev/null || fail "the test certificate"
chmod 755 "$tls" && chmod 644 "$tls"/*   # the broker may drop to its own user
printf 'allow_anonymous true\nlistener 17400 127.0.0.1\nlistener 17401 127.0.0.1\ncafile %s\ncertfile %s\nkeyfile %s\n' \
  "$tls/ca.crt" "$tls/srv.crt" "$tls/srv.key" >"$work/mosquitto.conf"
timeout 120 /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_for "$work/mosquitto.log" "Opening ipv4 listen socket on port 17401" 10 || fail "mosquitto did not start: $(cat "$work/mosquitto.log")"
broker=127.0.0.1:17400
tls_broker=mqtts://127.0.0.1:17401
# Trust in the test CA for that broker only: written otherwise
# (localhost), the same broker has only the system's trust anchors.
printf '[%s]\ncafile = Z:%s\n' "$tls_broker" "$tls/ca.crt" >"$work/win-tls.conf"
"$linux_bin/lserver" --address 127.0.0.1 --port 17410 --idle-exit 20 --log "$work/linux-net.log" </dev/null &
pids+=($!)
timeout 90 wine "$bin/lserver.exe" --address 127.0.0.1 --port 17420 --idle-exit 20 --log "Z:$work/win-net.log" \
  --config "Z:$work/win-tls.conf" </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_for "$work/linux-net.log" "listening at" 10 || fail "the Linux LServer did not start"
wait_for "$work/win-net.log" "listening at" 30 || fail "the Windows LServer did not start"
common=(--repos net --server "$broker" --state BNET)
win_common=(--repos net --server "$tls_broker" --state BNET)
timeout 60 "$linux_bin/tarn" listen --port 17410 "${common[@]}" --count 2 --timeout 40 \
  >"$work/net-linux.out" 2>"$work/net-linux.err" </dev/null &
linux_listener=$!
pids+=($linux_listener)
timeout 60 wine "$bin/tarn.exe" listen --port 17420 "${win_common[@]}" --count 2 --timeout 40 \
  >"$work/net-win.out" 2>"$work/net-win.err" </dev/null &
win_listener=$!
pids+=($win_listener)
# Both listeners' sessions on the network: their repository is subscribed.
wait_for "$work/linux-net.log" "-> BNET" 20 || fail "the Linux LServer's link: $(cat "$work/linux-net.log")"
wait_for "$work/win-net.log" "-> BNET" 30 || fail "the Windows LServer's link: $(cat "$work/win-net.log")"
timeout 30 "$linux_bin/tarn" notify --port 17410 "${common[@]}" --all "from linux" || fail "Linux tarn notify"
wine_run "$bin/tarn.exe" notify --port 17420 "${win_common[@]}" --all "from windows" || fail "tarn.exe notify"
wait "$win_listener" || { cat "$work/net-win.err" "$work/win-net.log" >&2; fail "the Windows listener did not get both"; }
wait "$linux_listener" || { cat "$work/net-linux.err" "$work/linux-net.log" >&2; fail "the Linux listener did not get both"; }
for f in net-linux.out net-win.out; do
  grep -qF "from linux" "$work/$f" && grep -qF "from windows" "$work/$f" || { cat "$work/$f" >&2; fail "$f"; }
done
# The certificate is checked: without the test CA the same broker gives no link.
timeout 60 wine "$bin/tarn.exe" listen --port 17420 --repos untrusted --server mqtts://localhost:17401 --state BNET \
  --timeout 20 >/dev/null 2>"$work/net-untrusted.err" </dev/null &
pids+=($!)
wait_for "$work/win-net.log" "A TLS error" 30 ||
  { cat "$work/win-net.log" >&2; fail "a broker certificate without trust was not refused"; }
echo "network link (the Windows side over TLS, the certificate checked): passed"
echo "windows: all passed"

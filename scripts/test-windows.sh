#!/usr/bin/env bash
# The 32-bit Windows build under Wine: builds the DLLs and the Windows test
# programs with the mingw-w64 toolchain into build-ci/windows, runs the
# test suite through Wine in a 32-bit prefix inside that folder, then runs
# a Windows host program against the Linux LServer (from the release build
# in build-ci/release) on loopback. Every step is bounded in time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-ci/windows
jobs=$(nproc)
lserver_bin=${TARN_LSERVER:-$root/build-ci/release/bin/lserver}

echo "=== windows ==="
export WINEARCH=win32 WINEPREFIX=$build/wine32 WINEDEBUG=-all
export DISPLAY=   # console programs only; no window may wait for an X server

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_PROGRAMS=OFF -DTARN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs"
for dll in tarnlclient61 tarnmsg61 peldg61; do
  [ -f "$build/bin/$dll.dll" ] || { echo "missing $dll.dll" >&2; exit 1; }
done

lserver_pid=""
cleanup() {
  if [ -n "$lserver_pid" ]; then kill "$lserver_pid" 2>/dev/null || true; fi
  timeout 30 wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# The prefix, made once (a few seconds); Wine asks no questions without a display.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wineboot -i </dev/null >/dev/null 2>&1
fi
timeout 60 wineserver -w || true
# One server for the whole run, gone by itself 10 s after the last program.
wineserver -p10 >/dev/null 2>&1 || true

# Wine (8.0) does not make a write on an append-only handle atomic against
# another process appending to the same file, as Windows does, so the
# diagnostics library's two-process append test tears lines here.
wine_only_excluded='^PeldgEnvironment\.TraceFileGetsWholePrefixedLinesAppended$'
echo "not run under Wine (Wine's appends from two processes are not atomic): $wine_only_excluded"
timeout 480 ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 120 -E "$wine_only_excluded" \
  | tee "$build/ctest.log"

echo "=== windows host against the LServer ==="
if [ ! -x "$lserver_bin" ]; then
  echo "no LServer at $lserver_bin (the Linux release build makes it)" >&2
  exit 1
fi
log=$build/lserver-winhost.log
# A free port: the LServer refuses one that is taken, so try a few.
port=""
for _ in 1 2 3 4 5; do
  try=$((20000 + RANDOM % 40000))
  : >"$log"
  "$lserver_bin" --address 127.0.0.1 --port "$try" --idle-exit 20 --log "$log" </dev/null &
  lserver_pid=$!
  for _ in $(seq 100); do
    grep -q "listening at" "$log" && break
    kill -0 "$lserver_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q "listening at" "$log"; then port=$try; break; fi
  kill "$lserver_pid" 2>/dev/null || true
  wait "$lserver_pid" 2>/dev/null || true
  lserver_pid=""
done
if [ -z "$port" ]; then
  cat "$log" >&2
  echo "the LServer did not start" >&2
  exit 1
fi
rc=0
timeout 60 "$root/cmake/wine-run.sh" "$build/bin/tarn_winhost.exe" "$port" || rc=$?
kill "$lserver_pid" 2>/dev/null || true
wait "$lserver_pid" 2>/dev/null || true
lserver_pid=""
if [ "$rc" != 0 ]; then
  cat "$log" >&2
  echo "windows host: FAILED ($rc)" >&2
  exit 1
fi
echo "windows host: passed"

#!/usr/bin/env bash
# Builds everything and runs every test suite: the release build, the same
# suite under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the 32-bit Windows build under Wine, and the cluster and
# many-machine scripts.
# TARN_QUICK=1 runs the release build only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

jobs=$(nproc)
# What each stage took, printed at the end: the whole run must stay well
# within CI's time on a small machine.
stages=()
stage() {  # name, command...
  local name=$1 start=$SECONDS; shift
  "$@"
  stages+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
}
run_suite() {  # name, ctest jobs, cmake args...
  local name=$1 tests=$2; shift 2
  echo "=== $name ==="
  cmake -S "$root" -B "$root/build-ci/$name" -G Ninja -DTARN_BUILD_BENCHMARKS=OFF "$@" >/dev/null
  cmake --build "$root/build-ci/$name" -j"$jobs"
  ctest --test-dir "$root/build-ci/$name" -j"$tests" --output-on-failure --timeout 120 \
    | tee "$root/build-ci/$name/ctest.log"
}
# The release tests mostly wait (for sockets, children, timers): more of
# them than cores run at once. The sanitized ones keep the cores busy and
# run one per core, so that their time-outs are not a matter of load.
release_tests=$((jobs * 3 < 16 ? jobs * 3 : 16))
stage "setup" bash scripts/setup.sh

# The release build also compiles the benchmarks (they are not run).
# Configured as a Debian build would be (prefix /usr, debug information
# for the packages to detach): the Debian packages are made from it.
stage "release build and tests" run_suite release "$release_tests" -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCHMARKS=ON -DCMAKE_INSTALL_PREFIX=/usr -DTARN_DEBUG_INFO=ON
# The packages: built, linted, installed in private namespaces (root only), run, purged.
if [ "$(id -u)" -eq 0 ]; then
  stage "packages" bash scripts/test-packages.sh "$root/build-ci/release"
else
  echo "=== packages: skipped (installing them needs root) ==="
fi
if [ "${TARN_QUICK:-0}" != 1 ]; then
  # The sanitized builds compile a few sources as one unit (a unity build):
  # a third less time on two cores. The release and Windows builds, which
  # are shipped, compile each source alone.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    stage "asan+ubsan build and tests" run_suite asan "$jobs" -DCMAKE_BUILD_TYPE=Debug "-DTARN_SANITIZE=address;undefined" -DCMAKE_UNITY_BUILD=ON
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    stage "tsan build and tests" run_suite tsan "$jobs" -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=thread -DCMAKE_UNITY_BUILD=ON
  if [ -f scripts/test-windows.sh ]; then stage "windows" bash scripts/test-windows.sh; fi
  if [ -f scripts/test-fuzz.sh ]; then stage "fuzz" bash scripts/test-fuzz.sh; fi
  # Beyond one machine, on the release build: a clustered broker on
  # loopback (RabbitMQ; NATS, whose losses exceed the bound too often for
  # CI, by hand with TARN_ENGINE=nats), then many machines in network
  # namespaces (root only).
  stage "cluster" env TARN_BIN="$root/build-ci/release/bin" bash scripts/test-cluster.sh
  stage "machines" env TARN_BIN="$root/build-ci/release/bin" bash scripts/test-machines.sh
fi
# One closing count over every ctest run.
passed=0
for log in "$root"/build-ci/*/ctest.log; do
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  passed=$((passed + ${n:-0}))
done
echo "=== all suites passed ==="
printf '%s\n' "${stages[@]}"
echo "$(printf '%5d s' "$SECONDS")  in all (on $jobs cores)"
echo "ctest: $passed passed, 0 failed"

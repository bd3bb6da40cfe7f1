#!/usr/bin/env bash
# The libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer):
# builds them into build-ci/fuzz, runs each for a bounded time on a copy of
# its seed corpus in that folder (the repository's seeds are not touched),
# and fails on any finding: a crash, a sanitizer report, a leak, an input
# slower than the per-input time-out, or memory past the limits.
#   TARN_FUZZ_SECONDS   time per target (default 45)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-ci/fuzz
seconds=${TARN_FUZZ_SECONDS:-45}

echo "=== fuzz ==="
# A few sources per unit (a unity build): a quarter less build time on two cores.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARN_FUZZ=ON -DBUILD_TESTING=OFF -DTARN_BUILD_BENCHMARKS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
# The targets this tree defines (a target's source may come before its lines).
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[a-z_]*\): phony$/\1/p' | sort -u)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets configured" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

# The targets run side by side; each is bounded by its own time.
pids=()
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  mkdir -p "$work" "$build/artifacts"
  rm -f "$build/artifacts/$t-"*
  if [ -d "$root/fuzz/corpus/$t" ]; then cp -n "$root/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true; fi
  timeout $((seconds + 120)) "$build/bin/$t" "$work" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -malloc_limit_mb=512 -timeout=10 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    >"$build/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$t.log" | tail -1)
  corpus=$(find "$build/corpus/$t" -type f | wc -l)
  if [ "$rc" -ne 0 ] || compgen -G "$build/artifacts/$t-*" >/dev/null; then
    echo "$t: FAILED (status $rc), see $build/$t.log"
    grep -E "ERROR|SUMMARY|runtime error|Test unit written" "$build/$t.log" | head -20 || true
    failed=1
  else
    echo "$t: ${execs:-?} executions in ${seconds} s, corpus $corpus inputs, no findings"
  fi
done
exit $failed

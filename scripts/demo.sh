#!/usr/bin/env bash
# Sets up, builds, and runs the main job: two hosts exchanging broadcasts
# through an LServer that the first of them launches.
set -euo pipefail
cd "$(dirname "$0")/.."
TARN_SKIP_WINDOWS=1 bash scripts/setup.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)"
# The client launches the LServer through the launcher on the search path.
export PATH="$PWD/build-demo/bin:$PATH"
exec tarn demo "$@"

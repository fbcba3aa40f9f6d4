#!/usr/bin/env bash
# Builds the ThreadSanitizer tree (build-tsan/) with only what the tests
# labelled "concurrency" need, and runs them (see tests/concurrency/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
build="$root/build-tsan"
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLBAX_TSAN=ON >/dev/null
cmake --build "$build" --target concurrency_tests
(cd "$build" && ctest --output-on-failure -j "$jobs" -L concurrency)

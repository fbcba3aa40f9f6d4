#!/usr/bin/env bash
# Builds quillbax-infer on a fresh Debian 12 machine and starts it; every
# argument is passed to the daemon.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-release"  # its own tree: alternating with scripts/test.sh rebuilds nothing
bash "$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quillbax-infer >&2
exec "$build/server/quillbax-infer" "$@"

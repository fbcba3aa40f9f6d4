#!/usr/bin/env bash
# Builds quillbax-infer on a fresh Debian 12 machine and starts it; every
# argument is passed to the daemon.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release >&2
exec "$root/build/server/quillbax-infer" "$@"

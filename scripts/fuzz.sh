#!/usr/bin/env bash
# Builds one libFuzzer target with clang 16 and runs it.
#   scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
# TARGET is fuzz_wire, fuzz_tokenizer, fuzz_safetensors, fuzz_config or
# fuzz_args; SECONDS defaults to 60. Installs clang-16, libclang-rt-16-dev and
# libomp-16-dev from Debian when missing. The fuzz tree is build-fuzz/; new
# inputs collect in build-fuzz/corpus/TARGET (the committed seeds in
# fuzz/corpus/TARGET are read, never written); a crash is written to
# build-fuzz/crash-* and the script exits non-zero.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:?usage: scripts/fuzz.sh TARGET [SECONDS] [libFuzzer options...]}"
seconds="${2:-60}"
shift $(($# >= 2 ? 2 : 1))

case "$target" in
  fuzz_wire | fuzz_safetensors | fuzz_config | fuzz_args) max_len=4096 ;;
  fuzz_tokenizer) max_len=8192 ;;
  *) echo "unknown fuzz target '$target'" >&2; exit 2 ;;
esac

bash "$root/scripts/deps.sh" clang-16 libclang-rt-16-dev libomp-16-dev

build="$root/build-fuzz"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja \
    -DQUILLBAX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" "$target"

work="$build/corpus/$target"
mkdir -p "$work"
cd "$build"
exec "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 "$@" \
  "$work" "$root/fuzz/corpus/$target"

#!/usr/bin/env bash
# Tensor-layer benchmarks: the GEMM libraries on the encoder's shapes, the
# forward pass (tokens/s and fraction of the attainable FLOP rate), and peak
# RSS when loading an F16 checkpoint.
#
#   bench/tensor/run.sh [build-dir]      (default: build-tensor)
#
# Figures are best-of-several runs; on a machine busy with other work they
# are still noisy, so the load average is printed with them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-tensor}"
ninja -C "$build" -j2 tensor_forward_bench tensor_gemm_compare >/dev/null
bin="$build/bench/tensor"

echo "== load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "== GEMM libraries, one layer of gte-small"
"$bin/tensor_gemm_compare" "$(nproc)"
echo
echo "== forward pass, gte-small shape, random F32 weights"
"$bin/tensor_forward_bench" speed
if command -v taskset >/dev/null && [ "$(nproc)" -gt 1 ]; then
  echo
  echo "== same on one CPU (taskset -c 0), for the threading gain"
  taskset -c 0 "$bin/tensor_forward_bench" speed
fi
echo
echo "== peak RSS loading a gte-small-shaped F16 checkpoint"
tmp="$(mktemp --suffix=.safetensors)"
trap 'rm -f "$tmp"' EXIT
"$bin/tensor_forward_bench" write-f16 "$tmp"
"$bin/tensor_forward_bench" rss "$tmp"
echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"

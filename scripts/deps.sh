#!/usr/bin/env bash
# Installs every Debian package that building and testing quillbax-infer needs.
# Idempotent: packages already present are left alone.
#   scripts/deps.sh [EXTRA_PACKAGE...]   (extra packages, e.g. the fuzzing toolchain)
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libutf8proc-dev libonig-dev libcurl4-openssl-dev libssl-dev
  libdnnl-dev libopenblas-dev libeigen3-dev libasio-dev libfmt-dev
  python3 python3-grpcio python3-protobuf python3-h2 nghttp2-client iproute2 b3sum
  "$@"
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

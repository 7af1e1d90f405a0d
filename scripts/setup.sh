#!/usr/bin/env bash
# Installs the Debian packages that building and testing the module need, when they are missing.
# As root it runs apt-get; otherwise it prints the exact command and exits non-zero.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates openssl
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libflatbuffers-dev flatbuffers-compiler
  libcurl4-openssl-dev libssl-dev libidn2-dev libunistring-dev
  libgtest-dev zlib1g-dev nlohmann-json3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if ! command -v node >/dev/null 2>&1; then
  echo "Node.js 20 or later is needed (with npm)." >&2
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, and the npm
# packages of the test tools into a project-local folder. Idempotent: apt-get runs only
# when a package is missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  g++ cmake ninja-build make pkg-config git clang libclang-rt-14-dev clang-format
  # libraries
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev libssl-dev openssl libre2-dev zlib1g-dev libbrotli-dev
  nlohmann-json3-dev libgoogle-perftools-dev libexpat1-dev libcli11-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev rapidjson-dev
  prometheus python3 python3-botocore python3-grpcio microsocks stunnel4
  curl procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node and npm usually come with the machine (possibly not from Debian); install Debian's only
# when there is none.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Arrow reader used by the tests to decode the plugin's Arrow IPC output, and the
# Prometheus project's PromQL grammar used as a syntax oracle (versions pinned in package.json).
node_dir="$here/tests/tools/node"
if command -v npm >/dev/null 2>&1 && [ -f "$node_dir/package.json" ]; then
  if [ ! -d "$node_dir/node_modules/apache-arrow" ] ||
     [ ! -d "$node_dir/node_modules/@prometheus-io/lezer-promql" ]; then
    echo "install-deps: installing npm packages in tests/tools/node"
    (cd "$node_dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
fi

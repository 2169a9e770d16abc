#!/usr/bin/env bash
# Runs every test of a finished build. Tests that need a service (Prometheus, a SOCKS proxy,
# test HTTP servers) start and stop it themselves, so nothing needs to be running before.
set -euo pipefail
build="${1:-build}"
jobs="${JOBS:-$(nproc)}"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

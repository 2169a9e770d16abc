#!/usr/bin/env bash
# The demo: starts the plugin through the host stand-in as the host does, and shows the
# handshake (plain and with automatic mutual TLS), the health of its services and the
# plugin's own health check.
set -euo pipefail
build="${1:-build}"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
host="$build/bin/tarnix-host"
plugin="$build/bin/tarnix-plugin"

echo "== handshake and gRPC health of $plugin"
"$host" handshake --plugin "$plugin"
echo
echo "== the same over automatic mutual TLS"
"$host" handshake --plugin "$plugin" --client-cert
echo
echo "== CheckHealth through the Diagnostics service"
"$host" health --plugin "$plugin"

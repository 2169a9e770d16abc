#!/usr/bin/env bash
# The demo: starts the plugin through the host stand-in and shows the handshake and the health
# of its services.
set -euo pipefail
build="${1:-build}"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
host="$build/bin/tarnix-host"
plugin="$build/bin/tarnix-plugin"
echo "== handshake and health of $plugin"
"$host" handshake --plugin "$plugin"

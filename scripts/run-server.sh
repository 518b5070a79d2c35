#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the server.
# Extra arguments go to the server (for instance --listen http://127.0.0.1:8000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --runtime-only
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF > /dev/null
cmake --build build/release -j"$(nproc)" --target tarnwick-server
exec build/release/tarnwick-server "$@"

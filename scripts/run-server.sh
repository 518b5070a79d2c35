#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the server.
# Extra arguments go to the server. Without --listen the server listens on
# http://127.0.0.1:8000, this machine only (give e.g. --listen
# http://0.0.0.0:8000 to serve other machines, after reading README's
# security section); the first line of output says which.
#
# Environment: TARNWICK_PORT, the port without --listen (default 8000);
# TARNWICK_SERVER_BINARY, a binary already built to run instead of
# installing and building.
set -euo pipefail
cd "$(dirname "$0")/.."
listen_given=no
listen=""
previous=""
for argument in "$@"; do
  [ "$argument" = --listen ] && listen_given=yes
  [ "$previous" = --listen ] && listen=$argument
  previous=$argument
done
if [ "$listen_given" = no ]; then
  listen="http://127.0.0.1:${TARNWICK_PORT:-8000}"
  echo "run-server.sh: listening on $listen (this machine only); --listen URL chooses another address"
  set -- --listen "$listen" "$@"
else
  echo "run-server.sh: listening on ${listen:-the address --listen gives}, as --listen says"
fi
binary=${TARNWICK_SERVER_BINARY:-}
if [ -z "$binary" ]; then
  scripts/install-deps.sh --runtime-only
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF > /dev/null
  cmake --build build/release -j"$(nproc)" --target tarnwick-server
  binary=build/release/tarnwick-server
fi
exec "$binary" "$@"

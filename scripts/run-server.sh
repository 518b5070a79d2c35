#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the server.
# Extra arguments go to the server. Without --listen the server listens on
# http://127.0.0.1:8000, this machine only (give e.g. --listen
# http://0.0.0.0:8000 to serve other machines, after reading README's
# security section); the first line of output says which.
set -euo pipefail
cd "$(dirname "$0")/.."
listen_given=no
for argument in "$@"; do
  [ "$argument" = --listen ] && listen_given=yes
done
if [ "$listen_given" = no ]; then
  echo "run-server.sh: listening on http://127.0.0.1:8000 (this machine only); --listen URL chooses another address"
  set -- --listen http://127.0.0.1:8000 "$@"
else
  echo "run-server.sh: listening where --listen says"
fi
scripts/install-deps.sh --runtime-only
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=OFF > /dev/null
cmake --build build/release -j"$(nproc)" --target tarnwick-server
exec build/release/tarnwick-server "$@"

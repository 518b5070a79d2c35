#!/usr/bin/env bash
# Runs the browser tests of the workbench: run.sh SERVER_BINARY [SCREENSHOT_DIR]
# Installs the pinned test packages (npm ci, no browser download) when they
# are missing or older than package-lock.json; the browser is the system's
# Chromium (/usr/bin/chromium, or $CHROMIUM_PATH).
set -euo pipefail
cd "$(dirname "$0")"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
export TARNWICK_SERVER_BINARY="$1"
export TARNWICK_SCREENSHOTS="${2:-$PWD/../../build/browser-screenshots}"
export TARNWICK_BROWSER_OUTPUT="${TARNWICK_SCREENSHOTS}/results"
exec npx playwright test

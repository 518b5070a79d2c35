#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite:
# first the release build and its Debian package (scripts/check-package.sh),
# then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer (any sanitizer report fails the run; the tests
# labelled `surface`, the generated documents and the clients' surfaces, run
# in the release leg only), then the
# end-to-end suite against the Windows build under Wine, then a 60-second smoke
# run of each fuzz target.
# `--quick` runs the release build only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr > /dev/null
cmake --build build/test -j"$jobs"
(cd build/test && ctest --output-on-failure -j"$jobs")
scripts/check-package.sh build/test

if [ "${1:-}" != "--quick" ]; then
  cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_SANITIZE=ON > /dev/null
  cmake --build build/sanitize -j"$jobs"
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  (cd build/sanitize && ctest --output-on-failure -j"$jobs" -LE surface)
  unset ASAN_OPTIONS UBSAN_OPTIONS
  scripts/run-windows-tests.sh
  scripts/fuzz.sh 60
fi

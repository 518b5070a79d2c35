#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
packages=(g++ cmake make pkg-config libcjson-dev libcapstone-dev libboost-dev libgtest-dev
          python3 python3-pefile gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
          dpkg-dev chromium)  # dpkg-dev: dpkg-shlibdeps for the package's dependencies
# The browser tests run on Node with npm (tests/browser installs its own
# packages with npm ci). A Node that is already there, from Debian or not,
# is used as it is.
command -v node > /dev/null || packages+=(nodejs)
command -v npm > /dev/null || packages+=(npm)
apt_options=()
if [ "${1:-}" = "--runtime-only" ]; then
  packages=(g++ cmake make pkg-config libcjson-dev libcapstone-dev libboost-dev)
elif [ "${1:-}" = "--windows" ]; then
  # The Windows cross build and its test run under Wine (scripts/build-windows.sh),
  # on top of the full list; dpkg-dev unpacks the source packages.
  packages+=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix wine64 dpkg-dev)
  apt_options=(--no-install-recommends)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${apt_options[@]}" "${missing[@]}"
fi

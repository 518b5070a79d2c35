#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
packages=(g++ cmake make pkg-config libcjson-dev libcapstone-dev libboost-dev libssl-dev libgtest-dev
          python3 python3-pefile gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
          gcc-mingw-w64-i686 binutils-mingw-w64-i686  # 32-bit (PE32) test programs
          clang lld llvm openssl osslsigncode
          dpkg-dev chromium)  # dpkg-dev: dpkg-shlibdeps for the package's dependencies; chromium: the workbench's browser tests
# The identification, similarity-hash, YARA and .NET interfaces and their independent readers:
packages+=(libfuzzy-dev libtlsh-dev libyara-dev libexpat1-dev ssdeep python3-tlsh yara pev
           mono-mcs mono-devel mono-utils nsis golang-go icoutils libimage-exiftool-perl
           python3-dask python3-distributed python3-cloudpickle  # tarnwick batch on a Dask cluster
           libwine)  # Wine's PE32+ DLLs: the real-world corpus of the batch tests and benchmark
apt_options=()
if [ "${1:-}" = "--runtime-only" ]; then
  packages=(g++ cmake make pkg-config libcjson-dev libcapstone-dev libboost-dev libssl-dev
            libyara-dev libexpat1-dev libfuzzy-dev libtlsh-dev)  # YaraScan, Manifest, SimilarityHashes
elif [ "${1:-}" = "--windows" ]; then
  # The Windows cross build and its test run under Wine (scripts/build-windows.sh),
  # on top of the full list; dpkg-dev unpacks the source packages.
  packages+=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix wine64 dpkg-dev)
  apt_options=(--no-install-recommends)
fi
npm_folders=()
if [ "${1:-}" != "--runtime-only" ]; then
  # The clients' tests: Node.js (the MCP server and the OpenAPI validator, with their npm packages below),
  # python3-venv with Debian's setuptools and wheel wheels (the Python package, installed offline) and
  # python3-jsonschema. Node.js and npm may come from elsewhere than Debian (which packages them
  # separately): ask for them only when the commands are missing.
  packages+=(python3-venv python3-setuptools-whl python3-wheel-whl python3-jsonschema)
  command -v node > /dev/null || packages+=(nodejs)
  command -v npm > /dev/null || packages+=(npm)
  npm_folders=(clients/mcp tests/openapi)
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

# The npm packages of the tests, exactly as locked; again only when the lock file changed since.
for folder in "${npm_folders[@]}"; do
  dir="$(dirname "$0")/../$folder"
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

#!/usr/bin/env bash
# Cross-builds the native 64-bit Windows program build/windows/server/tarnwick-server.exe
# on Debian with mingw-w64. Installs what is missing (the cross compiler,
# Wine for the tests, dpkg-dev, a deb-src entry for this Debian suite), builds
# cJSON, capstone, expat and libfuzzy (ssdeep) for Windows from Debian's own
# source packages and then the server. (TLSH is left out: Debian's archive
# mirror serves no source of its tlsh package, and the Windows build answers
# that it has none.) Runs again quickly: finished steps are kept in build/windows/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/windows
jobs=${JOBS:-$(nproc)}
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# 1. Packages: the Linux ones of the main build, the cross tool chain, Wine.
scripts/install-deps.sh --windows

# 2. Debian's source packages of cJSON, capstone, expat and ssdeep (same suite as the host).
mkdir -p "$out/src"
have_source() { ls -d "$out/src/$1"-[0-9]*/ >/dev/null 2>&1; }
if ! have_source cjson || ! have_source capstone || ! have_source expat || ! have_source ssdeep; then
  if [ -z "$(apt-cache showsrc cjson 2>/dev/null)" ]; then
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$suite" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/tarnwick-deb-src.sources > /dev/null
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  for package in cjson capstone expat ssdeep; do
    have_source $package && continue
    (cd "$out/src" && rm -rf $package[-_]* && apt-get source -qq $package 2>&1 | grep -v "^W: Download is performed unsandboxed" || true)
  done
  have_source cjson && have_source capstone && have_source expat && have_source ssdeep || { echo "apt-get source cjson capstone expat ssdeep failed" >&2; exit 1; }
fi
cjson_src=$(ls -d "$out/src"/cjson-[0-9]*/ | head -1)
capstone_src=$(ls -d "$out/src"/capstone-[0-9]*/ | head -1)
expat_src=$(ls -d "$out/src"/expat-[0-9]*/ | head -1)
ssdeep_src=$(ls -d "$out/src"/ssdeep-[0-9]*/ | head -1)

# 3. Static Windows builds of the libraries into build/windows/deps. The C
# code uses mingw-w64's own printf family, so numbers print as on Linux
# (two-digit exponents, correctly rounded digits).
prefix=$out/deps
toolchain=$root/cmake/mingw-w64.cmake
cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTARNWICK_WINDOWS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix"
       -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-D__USE_MINGW_ANSI_STDIO=1 -Wno-dev)
if [ ! -f "$prefix/lib/libcjson.a" ]; then
  cmake -S "$cjson_src" -B "$out/deps-build/cjson" "${cross[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_CJSON_TEST=OFF -DENABLE_CUSTOM_COMPILER_FLAGS=OFF -DENABLE_TARGET_EXPORT=OFF > /dev/null
  cmake --build "$out/deps-build/cjson" -j"$jobs" > /dev/null
  cmake --install "$out/deps-build/cjson" > /dev/null
fi
# The x86 and ARM64 engines (Disassemble decodes x86-64, i386 and ARM64 code);
# the stamp tells a library built before ARM64 was added from one built after.
if [ ! -f "$prefix/lib/libcapstone.a" ] || [ ! -f "$out/deps-build/capstone/x86-arm64.stamp" ]; then
  cmake -S "$capstone_src" -B "$out/deps-build/capstone" "${cross[@]}" -DCAPSTONE_BUILD_SHARED=OFF \
    -DCAPSTONE_BUILD_TESTS=OFF -DCAPSTONE_BUILD_CSTOOL=OFF -DCAPSTONE_ARCHITECTURE_DEFAULT=OFF \
    -DCAPSTONE_X86_SUPPORT=ON -DCAPSTONE_ARM64_SUPPORT=ON > /dev/null 2>&1
  cmake --build "$out/deps-build/capstone" -j"$jobs" > /dev/null
  cmake --install "$out/deps-build/capstone" > /dev/null
  touch "$out/deps-build/capstone/x86-arm64.stamp"
fi

if [ ! -f "$prefix/lib/libexpat.a" ]; then
  # The library's CMake project lies in expat/ in Debian's source tree (at the top in older ones).
  expat_cmake=$expat_src
  [ -f "$expat_src/expat/CMakeLists.txt" ] && expat_cmake=$expat_src/expat
  cmake -S "$expat_cmake" -B "$out/deps-build/expat" "${cross[@]}" -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
    -DEXPAT_BUILD_PKGCONFIG=OFF -DEXPAT_MSVC_STATIC_CRT=OFF > /dev/null
  # Debian's security patches test "#if XML_DTD == 1", as its own (autotools) build defines it;
  # the CMake project defines it empty.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$out/deps-build/expat/expat_config.h"
  cmake --build "$out/deps-build/expat" -j"$jobs" > /dev/null
  cmake --install "$out/deps-build/expat" > /dev/null
fi

# libfuzzy is the two C files of ssdeep's library (no configuration needed).
if [ ! -f "$prefix/lib/libfuzzy.a" ]; then
  mkdir -p "$out/deps-build/fuzzy" "$prefix/lib" "$prefix/include"
  for name in fuzzy edit_dist; do
    x86_64-w64-mingw32-gcc-posix -O2 -D__USE_MINGW_ANSI_STDIO=1 -c "$ssdeep_src/$name.c" -o "$out/deps-build/fuzzy/$name.o"
  done
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libfuzzy.a" "$out/deps-build/fuzzy/fuzzy.o" "$out/deps-build/fuzzy/edit_dist.o"
  cp "$ssdeep_src/fuzzy.h" "$prefix/include/fuzzy.h"
fi

# 4. The server (and the code page table the Windows tests compare).
cmake -S . -B "$out/server" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTARNWICK_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$out/server" -j"$jobs" --target tarnwick-server codepage-table
echo "Built $out/server/tarnwick-server.exe (cJSON from $(basename "$cjson_src"), capstone from $(basename "$capstone_src"), expat from $(basename "$expat_src"), libfuzzy from $(basename "$ssdeep_src"))"

#!/usr/bin/env bash
# Cross-builds tarnwick-server.exe and runs the end-to-end suite against it
# under Wine: the same e2e test programs as the Linux run, started with
# TARNWICK_SERVER_CMD naming the Windows build. Also compares the code page
# conversion of both builds over every UTF-16 code unit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}

scripts/build-windows.sh

# The e2e test programs are Linux programs of the test build.
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_TESTS=ON > /dev/null
cmake --build build/test -j"$jobs"

# A Wine prefix of our own, with a wineserver that stays up for the whole run
# (stopped on exit). The first start creates the prefix, which takes a while,
# so it happens here and not inside a test; its helper processes then hold
# /dev/null rather than a test's console pipe.
export WINEPREFIX=$root/build/windows/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || wine=$(command -v wine64)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
exe=$root/build/windows/server/tarnwick-server.exe
"$wineserver" -p 2> /dev/null || true  # already running for this prefix is fine
trap '"$wineserver" -k 2>/dev/null || true' EXIT
version=$("$wine" "$exe" --version < /dev/null 2> /dev/null | tr -d '\r')
case "$version" in
  "Tarnwick Server 4.0.0 "*) echo "Wine runs: $version" ;;
  *) echo "tarnwick-server.exe does not start under Wine: '$version'" >&2; exit 1 ;;
esac

# Code page 936: byte-identical conversions on both platforms.
table_dir=$(mktemp -d)
build/test/codepage-table "$table_dir/linux.txt"
"$wine" build/windows/server/codepage-table.exe "Z:${table_dir//\//\\}\\windows.txt" < /dev/null
if cmp -s "$table_dir/linux.txt" "$table_dir/windows.txt"; then
  echo "Code page tables of both builds are identical ($(wc -l < "$table_dir/linux.txt") conversions)"
  rm -rf "$table_dir"
else
  echo "Code page tables differ:" >&2
  diff "$table_dir/linux.txt" "$table_dir/windows.txt" | head -20 >&2
  exit 1
fi

export TARNWICK_SERVER_CMD="$wine $exe"
cd build/test
ctest -R '^e2e_' --output-on-failure -j"$jobs"

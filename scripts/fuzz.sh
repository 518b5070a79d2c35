#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 60).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Targets: pe_file_fuzzer request_fuzzer http_fuzzer. Seeds: the checked-in
# corpus under fuzz/corpus, PE fixtures written by fuzz_seeds, and a small EXE
# and DLL built with mingw-w64. New inputs collect in build/fuzz/corpus;
# crashes land in build/fuzz/artifacts and fail the run. For a long run, pass
# a larger SECONDS (e.g. 1800) and add -jobs/-workers via FUZZ_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(pe_file_fuzzer request_fuzzer http_fuzzer)

scripts/install-deps.sh
if ! command -v clang++ > /dev/null || ! dpkg-query -W libclang-rt-14-dev > /dev/null 2>&1; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang libclang-rt-14-dev
fi

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=OFF \
  -DTARNWICK_FUZZ=ON > /dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]}" fuzz_seeds

work=build/fuzz/corpus
mkdir -p "$work"/{pe_file,request,http} build/fuzz/artifacts build/fuzz/seeds
build/fuzz/fuzz/fuzz_seeds build/fuzz/seeds > /dev/null
if command -v x86_64-w64-mingw32-gcc > /dev/null; then
  printf 'int main(void){return 0;}\n' > build/fuzz/seeds/hello.c
  printf '__declspec(dllexport) int answer(void){return 42;}\n' > build/fuzz/seeds/lib.c
  x86_64-w64-mingw32-gcc -O1 -s -o build/fuzz/seeds/hello.exe build/fuzz/seeds/hello.c
  x86_64-w64-mingw32-gcc -O1 -s -shared -o build/fuzz/seeds/lib.dll build/fuzz/seeds/lib.c
  rm -f build/fuzz/seeds/*.c
fi

status=0
for target in "${targets[@]}"; do
  kind="${target%_fuzzer}"
  seeds=()
  [ -d fuzz/corpus/"$kind" ] && seeds+=(fuzz/corpus/"$kind")
  [ "$kind" = pe_file ] && seeds+=(build/fuzz/seeds)
  echo "== $target for ${seconds}s"
  # Inputs up to 4 MiB, so that a section table whose entries all cover a
  # large file (cost sections x file size when unbounded) is reachable; such
  # an input runs for minutes, well past the 10 s timeout, which fails the run.
  TMPDIR=/dev/shm build/fuzz/fuzz/"$target" "$work/$kind" "${seeds[@]}" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=4096 -max_len=4194304 -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 \
    ${FUZZ_FLAGS:-} 2>&1 | tail -n 12 || status=1
done
exit $status

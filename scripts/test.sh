#!/usr/bin/env bash
# Installs what the machine lacks (scripts/setup.sh), builds pellan3 and runs its tests through CTest.
#   scripts/test.sh                 plain build in build/dev
#   SANITIZE=address,undefined scripts/test.sh   (clang, with the fuzz targets)
#   SANITIZE=thread scripts/test.sh
# Extra arguments go to ctest (for example -L platform or -R Crc32).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
sanitize="${SANITIZE:-}"
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$sanitize" in
  "") dir=build/dev ;;
  thread) dir=build/tsan; args+=(-DPELLAN3_SANITIZE=thread) ;;
  *) dir=build/asan
     args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPELLAN3_SANITIZE="$sanitize" -DPELLAN3_FUZZ=ON) ;;
esac
cmake -S . -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"

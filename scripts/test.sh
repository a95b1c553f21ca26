#!/usr/bin/env bash
# Installs what the machine lacks (scripts/setup.sh), builds pellan3, runs its tests through CTest
# (one test per process), then runs every test program whole, as one process, in a random order: a
# test that leans on what an earlier test left behind fails there.
#   scripts/test.sh                 plain build in build/dev
#   SANITIZE=address,undefined scripts/test.sh   (clang, with the fuzz targets)
#   SANITIZE=thread scripts/test.sh
# Extra arguments go to ctest (for example -L platform or -R Crc32).
#   SHUFFLE_SEED=n scripts/test.sh   repeats the whole-program runs in one order (1-99999; by default
#                                    a random seed, printed so a failure can be reproduced)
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
# The leak checker does not follow the dynamic thread-local blocks of the test programs' loaded
# modules (intercept_tls_get_addr=0): with this toolchain its reading of them can crash its own
# tracer at exit, whatever the tests did. Nothing the tests keep lives only there.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# The leak checker can crash at a test program's exit under heavy load (its tracer takes a
# signal); a test that passed and then met only that is run once more, any other failure stands.
if ! ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"; then
  python3 scripts/leak_checker_crashes.py "$dir" || exit 1
  echo "Only the leak checker crashed; running those tests once more"
  ctest --test-dir "$dir" --output-on-failure --rerun-failed
fi

seed="${SHUFFLE_SEED:-$((RANDOM % 99999 + 1))}"
echo "Each test program whole, shuffled with seed $seed (SHUFFLE_SEED=$seed repeats the order)"
failed=()
for program in "$dir"/bin/*_tests; do
  [ -x "$program" ] || continue
  log="$dir/$(basename "$program")-shuffled.log"
  if "$program" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 >"$log" 2>&1; then
    echo "  passed: $(basename "$program")"
  elif python3 scripts/leak_checker_crashes.py --log "$log" &&
       "$program" --gtest_shuffle --gtest_random_seed="$seed" --gtest_brief=1 >"$log" 2>&1; then
    echo "  passed: $(basename "$program") (run again: the leak checker had crashed at its exit)"
  else
    echo "  FAILED: $(basename "$program") (seed $seed; output in $log)"
    tail -n 40 "$log"
    failed+=("$(basename "$program")")
  fi
done
if [ "${#failed[@]}" -ne 0 ]; then
  echo "Failed whole and shuffled (seed $seed): ${failed[*]}"
  exit 1
fi

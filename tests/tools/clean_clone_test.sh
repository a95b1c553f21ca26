#!/usr/bin/env bash
# README's first command on a clean clone: clones the checkout's committed state into WORK_DIR,
# then `scripts/scan.sh FOLDER` there must install, build and report the test file:
#   clean_clone_test.sh SOURCE_DIR WORK_DIR
# The clone keeps its place between runs (only its contents are made anew), so ccache, when the
# machine has it, serves the rebuild. A clone that passed is removed: its build is a second copy
# of every library of the project inside this build tree. A failing one stays to be looked at.
set -euo pipefail
source_dir="$1" work="$2"
rm -rf "$work/src" "$work/try" "$work/machine"
mkdir -p "$work/try"
git clone --quiet --no-hardlinks "$source_dir" "$work/src"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' > "$work/try/eicar.com"
echo "nothing to see" > "$work/try/readme.txt"
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-8}"
set +e
(cd "$work" && bash src/scripts/scan.sh --machine machine try > "$work/out.txt" 2> "$work/err.txt")
rc=$?
set -e
expected="$work/try/eicar.com: EICAR-Test-File FOUND"
if [ "$rc" -ne 1 ] || [ "$(cat "$work/out.txt")" != "$expected" ]; then
  echo "FAIL: exit code $rc; expected exactly the line: $expected" >&2
  echo "--- stdout"; cat "$work/out.txt"; echo "--- stderr"; tail -n 40 "$work/err.txt"
  exit 1
fi
rm -rf "$work/src"
echo "ok: scripts/scan.sh on a clean clone"

#!/usr/bin/env bash
# Installs what the machine lacks (scripts/setup.sh), builds the host program and runs it: it lays
# out (or reuses) a simulated machine with pellan3.dll and the suite's stand-ins installed, loads
# the library as a host would and scans the folders and files named (host paths are seen through
# drive Z:), printing each finding on standard output and everything else on standard error.
#   scripts/scan.sh ~/Downloads            scan a folder (machine in ./pellan-machine)
#   scripts/scan.sh --repair ~/Downloads   and repair or quarantine what is found
#   scripts/scan.sh                        start the engine and print each step
#   scripts/scan.sh --help                 every option
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" >&2
cmake -S "$root" -B "$root/build/dev" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what the host program needs is built here (scripts/test.sh builds everything).
cmake --build "$root/build/dev" --target pellan-scan >&2
exec "$root/build/dev/bin/pellan-scan" "$@"

#!/usr/bin/env bash
# Builds the host program and runs it: it lays out (or reuses) a simulated machine with
# pellan3.dll and the suite's stand-ins installed, loads the library as a host would and drives a
# controller through the entry-point table.
#   scripts/scan.sh                       machine in ./pellan-machine
#   scripts/scan.sh --machine DIR --fresh another machine folder, laid out again
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build/dev" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/dev" --target pellan-scan >/dev/null
exec "$root/build/dev/bin/pellan-scan" "$@"

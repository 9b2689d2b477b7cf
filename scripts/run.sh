#!/usr/bin/env bash
# Installs what is missing, builds Vantry in release mode and runs the companion's main
# job. Arguments are passed to `vantry` (default: `run`).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
dir=${VANTRY_BUILD_ROOT:-$root/build}/release
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRY_TESTS=OFF -DVANTRY_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target vantry vantry-usage VantryFilter
[ $# -gt 0 ] || set -- run
exec "$dir/tools/vantry" "$@"

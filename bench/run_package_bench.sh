#!/bin/bash
# Builds the bench preset and prints the package benchmark's two ratios:
# loading against zlib's uncompress, and MD5 against md5sum.
#   bench/run_package_bench.sh [ROUNDS]     MUB_BENCH_BUILD: build folder
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MUB_BENCH_BUILD:-$root/build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target package_bench >/dev/null
"$build/bin/package_bench" "${1:-30}"

#!/bin/bash
# Builds the fuzz preset and runs the package fuzzer for a bounded time,
# starting from the committed seeds. Fails on any finding (crash, leak,
# sanitizer report, time-out, memory blow-up); the input that found it is
# kept in <build>/fuzz-findings/.
#   scripts/fuzz.sh [SECONDS]      default 60
# MUB_FUZZ_BUILD names the build folder (default build/fuzz).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${MUB_FUZZ_BUILD:-$root/build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_package

findings=$build/fuzz-findings
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings" "$work/corpus"

# New inputs go to the scratch corpus; the committed seeds stay as they are.
"$build/bin/fuzz_package" \
    -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work/corpus" "$root/tests/fuzz/corpus"

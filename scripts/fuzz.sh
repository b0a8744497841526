#!/bin/bash
# Builds the fuzz preset and runs every fuzzer, side by side, for a share
# of a bounded time, each starting from its committed seeds. Fails on any finding
# (crash, leak, sanitizer report, time-out, memory blow-up) of any fuzzer;
# the input that found it is kept in <build>/fuzz-findings/.
#   scripts/fuzz.sh [SECONDS]      default 60, split evenly between fuzzers
# MUB_FUZZ_BUILD names the build folder (default build/fuzz), MUB_JOBS the
# build's parallelism.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${MUB_FUZZ_BUILD:-$root/build/fuzz}

# name, seed folder under tests/fuzz, longest input. The transfer's inputs
# are the machine's whole side of a run, hence its length.
targets=(
    "fuzz_package corpus 16384"
    "fuzz_reply_frame corpus-reply_frame 1024"
    "fuzz_emulator_loader corpus-emulator_loader 4096"
    "fuzz_transfer corpus-transfer 4096"
)

cmake --preset fuzz -B "$build" >/dev/null
names=()
for t in "${targets[@]}"; do names+=("${t%% *}"); done
cmake --build "$build" --target "${names[@]}" ${MUB_JOBS:+-j "$MUB_JOBS"}

findings=$build/fuzz-findings
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"

share=$(( seconds / ${#targets[@]} ))
(( share >= 1 )) || share=1
# The fuzzers run side by side, each for its share: the bound is the
# fuzzing time of them all together, the wait is one share.
pids=()
for t in "${targets[@]}"; do
    read -r name seeds maxlen <<<"$t"
    # New inputs go to a scratch corpus; the committed seeds stay as they are.
    mkdir -p "$work/$name"
    # The fuzzer's running commentary goes to a log; the final figures, or
    # the report of a finding, come out once all have ended.
    "$build/bin/$name" \
        -max_total_time="$share" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$name-" \
        "$work/$name" "$root/tests/fuzz/$seeds" >"$work/$name.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    read -r name seeds maxlen <<<"${targets[$i]}"
    echo "=== $name, ${share}s"
    if wait "${pids[$i]}"; then
        grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$work/$name.log" || true
    else
        tail -n 60 "$work/$name.log"
        echo "=== $name: finding, kept in $findings/"
        status=1
    fi
done
exit $status

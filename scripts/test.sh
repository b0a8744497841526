#!/bin/bash
# Installs what is missing, builds both builds and runs every test:
#   native unit tests (ASan/UBSan), the Windows tests and the end-to-end
#   tests under Wine on a virtual display, and a bounded fuzzing run.
# Exits non-zero when anything fails. MUB_FUZZ_SECONDS (default 60) bounds
# the fuzzing; MUB_JOBS the build and test parallelism.
set -u
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh || exit 1

JOBS=${MUB_JOBS:-$(nproc)}
status=0
step() {
    echo "=== $*"
    "$@" || { echo "=== FAILED: $*"; status=1; }
}

# Each run gets a Wine prefix of its own work tree, ended at the exit.
export MUB_WINE_ROOT=${MUB_WINE_ROOT:-$ROOT/build/wine}
trap 'bash "$ROOT/scripts/wine-stop.sh" >/dev/null 2>&1' EXIT

step cmake --preset native
step cmake --build --preset native -j "$JOBS"
step ctest --preset native -j "$JOBS"

step cmake --preset windows
step cmake --build --preset windows -j "$JOBS"
# The release package, which an end-to-end test unpacks.
step cmake --build --preset windows --target package
# Set the prefix up once before the tests start in parallel.
step bash scripts/wine-run.sh cmd /c exit 0
step ctest --preset windows

if [ -x scripts/fuzz.sh ]; then
    step bash scripts/fuzz.sh "${MUB_FUZZ_SECONDS:-60}"
fi

if [ $status -ne 0 ]; then echo "=== some steps failed"; else echo "=== all steps passed"; fi
exit $status

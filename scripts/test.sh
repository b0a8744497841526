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

# Each run gets a Wine prefix of its own work tree, ended at the exit, and
# a template prefix made afresh, of which the end-to-end suites' sessions
# are copies. A session that a time-out killed ends here at the latest.
export MUB_WINE_ROOT=${MUB_WINE_ROOT:-$ROOT/build/wine}
export MUB_WINE_TEMPLATE=${MUB_WINE_TEMPLATE:-$ROOT/build/wine-template}
stop_wine() {
    local s
    for s in "$ROOT"/build/windows/wine-sessions/*/; do
        [ -d "$s" ] && MUB_WINE_ROOT=${s%/} WINEPREFIX=${s%/}/prefix \
            bash "$ROOT/scripts/wine-stop.sh" >/dev/null 2>&1
    done
    bash "$ROOT/scripts/wine-stop.sh" >/dev/null 2>&1
}
trap stop_wine EXIT
stop_wine
rm -rf "$MUB_WINE_TEMPLATE"

# The template and the shared prefix take their wineboot while the native
# build runs.
mkdir -p "$MUB_WINE_ROOT"
bash scripts/wine-run.sh cmd /c exit 0 </dev/null >"$MUB_WINE_ROOT/setup.log" 2>&1 &
wine_setup=$!
wine_ready() {
    wait "$wine_setup" || { cat "$MUB_WINE_ROOT/setup.log"; return 1; }
}

step cmake --preset native
step cmake --build --preset native -j "$JOBS"
step ctest --preset native -j "$JOBS"

step cmake --preset windows
step cmake --build --preset windows -j "$JOBS"
# The release package, which an end-to-end test unpacks.
step cmake --build --preset windows --target package
# The prefix is set up before the tests start in parallel; every
# end-to-end suite runs in a session of its own beside the others.
step wine_ready
step ctest --preset windows -j "$JOBS"

if [ -x scripts/fuzz.sh ]; then
    step bash scripts/fuzz.sh "${MUB_FUZZ_SECONDS:-60}"
fi

if [ $status -ne 0 ]; then echo "=== some steps failed"; else echo "=== all steps passed"; fi
exit $status

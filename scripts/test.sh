#!/bin/bash
# Installs what is missing, builds both builds and runs every test:
#   native unit tests (ASan/UBSan), the Windows tests and the end-to-end
#   tests under Wine on a virtual display, and a bounded fuzzing run.
# The native build, then the native tests; beside them, at a lower
# priority, the Windows build with the release package and the fuzzing,
# and the Wine prefix. Then the Windows tests; last, alone, the tests that
# need the machine to themselves (ctest label alone). Each step writes its output to
# build/logs/STEP.log, printed whole once the step has ended.
# Exits non-zero when anything fails. MUB_FUZZ_SECONDS (default 60) bounds
# the fuzzing; MUB_JOBS the build and test parallelism.
set -u
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh || exit 1

JOBS=${MUB_JOBS:-$(nproc)}
export MUB_JOBS=$JOBS
LOGS=$ROOT/build/logs
rm -rf "$LOGS"
mkdir -p "$LOGS"
status=0

# start NAME COMMAND...: the command in the background, its output and at
# the end its time to the log of step NAME. finish NAME: waits for it,
# prints the log and returns the step's status; a failed step fails the run.
declare -A pids
start() {
    local name=$1
    shift
    (
        began=$(date +%s)
        "$@"
        rc=$?
        echo "--- $name: exit $rc after $(($(date +%s) - began)) s"
        exit $rc
    ) >"$LOGS/$name.log" 2>&1 &
    pids[$name]=$!
}
finish() {
    local name=$1 rc
    wait "${pids[$name]}"
    rc=$?
    echo "=== $name"
    cat "$LOGS/$name.log"
    [ $rc -eq 0 ] || { echo "=== FAILED: $name"; status=1; }
    return $rc
}
# A step in the foreground, logged and printed the same way.
run() {
    start "$@"
    finish "$1"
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

native_build() {
    cmake --preset native && cmake --build --preset native -j "$JOBS"
}
# With the release package, which an end-to-end test unpacks.
windows_build() {
    cmake --preset windows && cmake --build --preset windows -j "$JOBS" &&
        cmake --build --preset windows --target package
}
fuzzing() {
    [ ! -x scripts/fuzz.sh ] || bash scripts/fuzz.sh "${MUB_FUZZ_SECONDS:-60}"
}
# A command, and all it starts, at a lower priority.
lowly() {
    renice -n 10 -p "$BASHPID" >/dev/null
    "$@"
}

# The native tests start as soon as their build is done. The Windows build
# and the fuzzing run beside them at a lower priority: some native suites
# run on real time (a bench of the station's minute has 2.5 s for an
# upgrade), and a compiler or a fuzzer takes only the processors that they
# leave. The template and the shared prefix take their wineboot meanwhile.
start wine_prefix bash scripts/wine-run.sh cmd /c exit 0 </dev/null
start native_build native_build
start windows_build lowly windows_build
start fuzzing lowly fuzzing

finish native_build
native=$?
[ $native -ne 0 ] || start native_tests ctest --preset native -j "$JOBS" -LE '^alone$'
finish windows_build
windows=$?
finish wine_prefix
wine=$?
finish fuzzing
[ $native -ne 0 ] || finish native_tests

# Then the Windows tests, which need the native build's machine emulator;
# not beside the native suites: Wine sessions starting by the dozen held
# the station minute's first upgrades past their bench's time here. Every
# suite runs in a Wine session of its own beside the others. Last, once
# everything else has ended, the suites labelled alone, one after the
# other.
windows_ready() {
    [ $native -eq 0 ] && [ $windows -eq 0 ] && [ $wine -eq 0 ]
}
! windows_ready || run windows_tests ctest --preset windows -j "$JOBS" -LE '^alone$'
[ $native -ne 0 ] || run native_alone ctest --preset native -L '^alone$'
! windows_ready || run windows_alone ctest --preset windows -L '^alone$'

echo "=== times:"
grep -h '^--- ' "$LOGS"/*.log | sed 's/^--- /    /'
if [ $status -ne 0 ]; then echo "=== some steps failed"; else echo "=== all steps passed"; fi
exit $status

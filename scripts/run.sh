#!/bin/bash
# Installs what is missing, builds the Windows program and shows the tool's
# main job under Wine against the built-in machine emulator:
#
#   bash scripts/run.sh [--usb | --com] [--shots DIR] [--keep-display]
#
# A sample package is made with the package tool in build/run/packages and
# copied to C:\升级 of the prefix, where the tool opens it; the emulated
# machine is started behind the link, and the tool is started in build/run.
# The machine: in USB mode (the default) the stand-in BridgeMini.dll beside
# the program in build/run; with --com the native build's machine_emulator
# on a socat pseudo-terminal pair whose other end the prefix maps as COM3.
#
# With a working X display (DISPLAY) the tool opens there for the user to
# click through, and this command returns when it is closed. On a headless
# machine it runs on a virtual display and is driven through its window:
# the package is opened through the open dialog, 升级(F8) is pressed, and
# the run waits for the end. Screenshots of the main window as started,
# with the package loaded, during the transfer and at completion go to
# build/run (or DIR). Either way the last lines compare what the emulated machine
# received with the package's image; the exit code is non-zero when they
# differ or the upgrade failed. MUB_KEEP_RUNNING=1 keeps the tool running
# on the virtual display after the upgrade (then Ctrl+C ends it).
#
# Nothing of the Wine prefix (build/wine-run) outlives the run: its server
# and the virtual display started for it end with it. --keep-display
# leaves the display running for the next run and says how to end it
# (scripts/wine-stop.sh with the same MUB_WINE_ROOT).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

usage() {
    echo "usage: bash scripts/run.sh [--usb | --com] [--shots DIR] [--keep-display]" >&2
    exit 2
}
mode=USB
shots=
keep_display=0
while [ $# -gt 0 ]; do
    case $1 in
        --com) mode=COM ;;
        --usb) mode=USB ;;
        --shots) [ $# -ge 2 ] || usage; shots=$(realpath -m "$2"); shift ;;
        --keep-display) keep_display=1 ;;
        -h|--help) sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) usage ;;
    esac
    shift
done

# glibc looks for the locale archive once per process: a shell that started
# before install-deps.sh generated zh_CN (with LANG=C.UTF-8, say) cannot
# switch to it and warns when wine-env.sh sets LC_ALL. The rest runs in a
# shell started after it, given the options as read here.
if [ -z "${MUB_RUN_DEPS_READY:-}" ]; then
    bash scripts/install-deps.sh
    again=(--"${mode,,}")
    [ -z "$shots" ] || again+=(--shots "$shots")
    [ $keep_display = 0 ] || again+=(--keep-display)
    MUB_RUN_DEPS_READY=1 exec bash scripts/run.sh "${again[@]}"
fi
unset MUB_RUN_DEPS_READY

BIN=$ROOT/build/windows/bin
RUN=$ROOT/build/run
mkdir -p "$RUN"
build_log=$RUN/build.log
build() {
    "$@" >>"$build_log" 2>&1 || {
        tail -n 30 "$build_log"
        echo "run: FAILED: the build; see ${build_log#$ROOT/}"
        exit 1
    }
}
: >"$build_log"
build cmake --preset windows
build cmake --build --preset windows --target mubflash mubtool uidriver BridgeMini deploy_file
built="the Windows program"
if [ $mode = COM ]; then
    build cmake --preset native
    build cmake --build --preset native --target machine_emulator
    built="$built and machine_emulator"
fi
echo "run: built $built (log: ${build_log#$ROOT/})"

cp "$BIN/mubflash.exe" "$BIN/deploy.ini" "$RUN/"

had_display=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then had_display=1; fi
export MUB_WINE_ROOT=${MUB_WINE_ROOT:-$ROOT/build/wine-run}
# Whatever way the run ends (a failed set-up, a failed upgrade, SIGTERM or
# SIGHUP, Ctrl+C), the prefix's server ends with it, and so does the
# virtual display that wine-env.sh started for the prefix, this run or an
# earlier kept one; never a display of the user's own.
finish() {
    if [ $keep_display = 0 ]; then
        bash scripts/wine-stop.sh >/dev/null 2>&1 || true
        return
    fi
    wineserver -k 2>/dev/null || true
    if [ $had_display = 0 ] && [ -f "$MUB_WINE_ROOT/display" ]; then
        echo "run: the virtual display $(cat "$MUB_WINE_ROOT/display") stays;" \
            "MUB_WINE_ROOT=$MUB_WINE_ROOT bash scripts/wine-stop.sh ends it"
    fi
}
trap finish EXIT
# Bash runs the EXIT trap when Ctrl+C ends it, but not on these unless
# trapped. Ctrl+C keeps bash's own handling: after MUB_KEEP_RUNNING=1 the
# demonstration takes it as the end and the verdict stands.
trap 'exit 129' HUP
trap 'exit 143' TERM
# The set-up (prefix, display, server) runs in a shell of its own, so that
# its failure is reported here instead of ending this script without a word.
wine_setup() { bash -ec '. scripts/wine-env.sh'; }
if ! wine_setup; then
    echo "run: the Wine set-up failed ($(tail -n 1 "$MUB_WINE_ROOT/wineboot.log" 2>/dev/null)); trying once more"
    wine_setup || { echo "run: FAILED: the Wine set-up; see ${MUB_WINE_ROOT#$ROOT/}/wineboot.log"; exit 1; }
fi
. scripts/wine-env.sh

demo=(/usr/bin/python3 scripts/demo.py --bin-dir "$BIN" --run-dir "$RUN" --mode $mode)
if [ $had_display = 1 ]; then
    demo+=(--interactive)
else
    [ -z "$shots" ] || demo+=(--shots "$shots")
    [ "${MUB_KEEP_RUNNING:-0}" != 1 ] || demo+=(--keep-running)
fi
status=0
PYTHONDONTWRITEBYTECODE=1 "${demo[@]}" || status=$?
exit $status

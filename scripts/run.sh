#!/bin/bash
# Installs what is missing, builds the Windows program and starts it under
# Wine against the built-in machine emulator: the stand-in bridge library
# beside the program in build/run (USB mode), and a demonstration package
# in build/run/packages.
#
# With a working X display (DISPLAY) the tool opens there and this command
# returns when it is closed. On a headless machine it runs on a virtual
# display: a screenshot of the main window is saved to
# build/run/main-window.png, and the tool is closed again unless
# MUB_KEEP_RUNNING=1 (then Ctrl+C ends it).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target mubflash mubtool uidriver BridgeMini deploy_file

BIN=$ROOT/build/windows/bin
RUN=$ROOT/build/run
mkdir -p "$RUN/packages"
cp "$BIN/mubflash.exe" "$BIN/deploy.ini" "$RUN/"
# The stand-in emulates a machine; the real library comes from the bridge's
# vendor and is never replaced by this one outside build/run.
cp "$BIN/standin/BridgeMini.dll" "$RUN/"
[ -f "$RUN/BridgeMini.cfg" ] || printf 'model=VQ-EMU\nhardwareVersion=1.0\nsoftwareVersion=1.00\nimageOut=received.bin\nsummaryOut=summary.json\n' >"$RUN/BridgeMini.cfg"
[ -f "$RUN/cfg.ini" ] || printf '[Port]\r\nPort=USB\r\nBaudRate=115200\r\n[History]\r\nFilePath=\r\n[ImportHistory]\r\nCount=0\r\n' >"$RUN/cfg.ini"

had_display=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then had_display=1; fi
export MUB_WINE_ROOT=${MUB_WINE_ROOT:-$ROOT/build/wine-run}
. scripts/wine-env.sh

if [ ! -f "$RUN/packages/demo-1.01.mub" ]; then
    head -c 65536 /dev/urandom >"$RUN/packages/demo-image.bin"
    wine "$BIN/mubtool.exe" pack --model VQ-EMU --hardware 1.0 --software 1.01 \
        --image 'Z:'"${RUN//\//\\}"'\packages\demo-image.bin' \
        -o 'Z:'"${RUN//\//\\}"'\packages\demo-1.01.mub' --deploy 'Z:'"${BIN//\//\\}"'\deploy.ini'
fi

if [ $had_display = 1 ]; then
    echo "run: starting $RUN/mubflash.exe on $DISPLAY"
    exec wine "$RUN/mubflash.exe"
fi

echo "run: no display here; starting the tool on the virtual display $DISPLAY"
wine "$RUN/mubflash.exe" </dev/null >"$RUN/program.log" 2>&1 &
program=$!
caption='Velquor点钞机升级工具v1.0'
geometry=$(printf 'find\t%s\t60000\nsleep\t1500\nrect\nquit\n' "$caption" |
           wine "$BIN/uidriver.exe" 2>/dev/null | awk -F'\t' '$1=="ok" && NF==5 {print $4"x"$5"+"$2"+"$3}' | tail -1)
shot=$RUN/main-window.png
if [ -n "$geometry" ]; then
    import -window root -crop "$geometry" +repage "$shot"
else
    import -window root "$shot"
fi
echo "run: screenshot of the main window: $shot"
if [ "${MUB_KEEP_RUNNING:-0}" = 1 ]; then
    echo "run: the tool runs on $DISPLAY (process $program); Ctrl+C ends it"
    trap 'kill $program 2>/dev/null; wineserver -k' INT TERM
    wait $program
else
    printf 'find\t%s\t10000\nmenu\t10004\nwaitexit\t10000\nquit\n' "$caption" | wine "$BIN/uidriver.exe" >/dev/null 2>&1 || true
    wait $program || true
    wineserver -k 2>/dev/null || true
fi

#!/bin/bash
# Runs a command in a Wine session of its own:
#   scripts/wine-session.sh DIR COMMAND [ARGS...]
# DIR (made afresh) holds the session: a prefix copied from the template
# (see wine-env.sh), its own wineserver and its own virtual X display with
# the prefix's virtual desktop. The command and everything it starts see
# only that session through MUB_WINE_ROOT and DISPLAY, so that sessions run
# side by side: a single-instance program, the desktop's focus and the
# prefix's COM ports are each session's own. Everything in the session ends
# with the command; the command's exit status is the script's.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
    echo "usage: $0 DIR COMMAND [ARGS...]" >&2
    exit 2
fi
mkdir -p "$1"
export MUB_WINE_ROOT=$(cd "$1" && pwd)
shift
# DIR is removed below: only an empty folder or an earlier session's.
if [ -n "$(ls -A "$MUB_WINE_ROOT")" ] && [ ! -e "$MUB_WINE_ROOT/setup.lock" ]; then
    echo "$0: $MUB_WINE_ROOT is not empty and holds no session" >&2
    exit 2
fi
export WINEPREFIX=$MUB_WINE_ROOT/prefix
# A session that a time-out killed may have left its server and display.
bash "$here/wine-stop.sh" >/dev/null 2>&1
rm -rf "$MUB_WINE_ROOT"
mkdir -p "$MUB_WINE_ROOT"
# Never the display of the caller: its desktop would be shared.
unset DISPLAY

trap 'bash "$here/wine-stop.sh" >/dev/null 2>&1' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
. "$here/wine-env.sh" || exit 1
"$@"

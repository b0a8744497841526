#!/bin/bash
# Saves a screenshot of the virtual display that the project's Wine runs on
# and prints the file's path:
#   tools/screenshot.sh OUT.png [WxH+X+Y]
# The optional geometry crops the picture to that rectangle of the display
# (for instance the main window's, as uidriver's rect command reports it).
# Honours MUB_WINE_ROOT like scripts/wine-run.sh; starts nothing.
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 OUT.png [WxH+X+Y]" >&2
    exit 2
fi
out=$1
MUB_WINE_NO_SETUP=1 . "$(dirname "$0")/../scripts/wine-env.sh"
# The same display that wine-env.sh chose: a working $DISPLAY, else the
# virtual one it started and wrote down.
if ! mub_display_ok && [ -f "$MUB_WINE_ROOT/display" ]; then
    DISPLAY=$(cat "$MUB_WINE_ROOT/display")
fi
if ! mub_display_ok; then
    echo "$0: no display to take a screenshot of (is a Wine program running?)" >&2
    exit 1
fi
export DISPLAY
mkdir -p "$(dirname "$out")"
if [ $# -eq 2 ]; then
    import -window root -crop "$2" +repage "$out"
else
    import -window root "$out"
fi
echo "$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"

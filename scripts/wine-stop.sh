#!/bin/bash
# Ends every Wine process of the project's prefix and the virtual display
# that wine-env.sh started.
MUB_WINE_NO_SETUP=1 . "$(dirname "$0")/wine-env.sh"
wineserver -k 2>/dev/null || true
if [ -f "$MUB_WINE_ROOT/xvfb.pid" ]; then
    kill "$(cat "$MUB_WINE_ROOT/xvfb.pid")" 2>/dev/null || true
    rm -f "$MUB_WINE_ROOT/xvfb.pid" "$MUB_WINE_ROOT/display"
fi

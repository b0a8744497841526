#!/bin/bash
# Runs one Windows program under the project's Wine prefix and display:
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
# Used by ctest as the cross-compiling emulator.
set -e
. "$(dirname "$0")/wine-env.sh"
exec wine "$@"

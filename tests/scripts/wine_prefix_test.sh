#!/bin/bash
# What scripts/wine-env.sh puts into a prefix, checked on a prefix made
# here from nothing (and so free of whatever an older set-up left in the
# tree's own prefixes), then on that prefix as an older set-up left it:
#   the Marlett font in its Fonts folder, without which Wine draws the
#   caption buttons as the letters "0 1 r".
# The prefix, its server and its virtual display go away at the end.
set -u

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
marlett=/usr/share/wine/fonts/marlett.ttf
root=$(mktemp -d "${TMPDIR:-/tmp}/mub-prefix.XXXXXX")
prefix=$root/prefix
font=$prefix/drive_c/windows/Fonts/marlett.ttf

cleanup() {
    MUB_WINE_ROOT=$root bash "$source_dir/scripts/wine-stop.sh" >/dev/null 2>&1
    rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
fail() {
    echo "wine_prefix_test: FAILED: $*" >&2
    failures=$((failures + 1))
}

# Without DISPLAY and WINEPREFIX, and with a template of its own, the set-up
# chooses and boots everything for this root alone, as on a machine that
# never ran Wine.
setup() {
    env -u DISPLAY -u WINEPREFIX MUB_WINE_ROOT="$root" MUB_WINE_TEMPLATE="$root/template" \
        bash -ec '. "$1/scripts/wine-env.sh"' - "$source_dir" ||
        fail "the set-up ended with status $? ($(tail -n 1 "$root/wineboot.log" 2>/dev/null))"
}

if [ ! -f "$marlett" ]; then
    echo "wine_prefix_test: FAILED: no $marlett; fonts-wine is missing (bash scripts/install-deps.sh)" >&2
    exit 1
fi

setup
[ -f "$prefix/.mub-ready" ] || fail "the set-up made no prefix in $prefix"
if [ ! -f "$font" ]; then
    fail "a new prefix has no drive_c/windows/Fonts/marlett.ttf"
elif ! cmp -s "$marlett" "$font"; then
    fail "a new prefix's marlett.ttf is not fonts-wine's"
fi

# A prefix made before the font was put into new ones: its next session
# must mend it.
MUB_WINE_ROOT=$root bash "$source_dir/scripts/wine-stop.sh" >/dev/null 2>&1
rm -f "$font"
setup
if [ ! -f "$font" ]; then
    fail "an existing prefix without marlett.ttf is left without it"
elif ! cmp -s "$marlett" "$font"; then
    fail "an existing prefix's marlett.ttf is not fonts-wine's"
fi

[ $failures -eq 0 ] && echo "wine_prefix_test: passed"
exit $((failures != 0))

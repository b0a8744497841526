# Sourced by the scripts that run Windows programs under Wine. Sets up, once
# per session folder (MUB_WINE_ROOT) and under a lock, a Wine prefix in code
# page 936 with a virtual desktop, a virtual X display when none is
# reachable, and a persistent wineserver so that each program start costs
# little. Every prefix is a copy of one template prefix, which wineboot
# makes when it is missing: a copy takes a fraction of a second, a wineboot
# seven seconds or more.
#
# Honoured from the environment: MUB_WINE_ROOT (default build/wine of this
# tree), WINEPREFIX, DISPLAY, MUB_WINE_TEMPLATE (the template's folder,
# default build/wine-template of this tree).

MUB_SOURCE_DIR=${MUB_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]:-$0}")/.." && pwd)}
MUB_WINE_ROOT=${MUB_WINE_ROOT:-$MUB_SOURCE_DIR/build/wine}
export MUB_WINE_ROOT
export WINEPREFIX=${WINEPREFIX:-$MUB_WINE_ROOT/prefix}
MUB_WINE_TEMPLATE=${MUB_WINE_TEMPLATE:-$MUB_SOURCE_DIR/build/wine-template}
export MUB_WINE_TEMPLATE
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# Wine takes its ANSI code page from the locale: zh_CN gives 936.
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8

mkdir -p "$MUB_WINE_ROOT"

mub_display_ok() {
    [ -n "${DISPLAY:-}" ] && xdpyinfo -display "$DISPLAY" >/dev/null 2>&1
}

# Whether the prefix's wineserver runs: its socket lies in a folder named
# for the device and inode of the prefix (under /tmp/.wine-UID, or under a
# /tmp/wine-XXXXXX folder in Debian's build).
mub_server_running() {
    local dev ino name s
    read -r dev ino < <(stat -c '%d %i' "$WINEPREFIX" 2>/dev/null) || return 1
    name=server-$(printf %x "$dev")-$(printf %x "$ino")
    for s in "/tmp/.wine-$(id -u)/$name/socket" /tmp/wine-*/"$name"/socket; do
        [ -S "$s" ] && return 0
    done
    return 1
}

# Wine draws the caption buttons with glyphs of the Marlett font, and shows
# letters ("0 1 r") in their place while the prefix has none: Debian's
# fonts-wine ships the file, but Wine takes it only from the prefix's own
# Fonts folder. Run at every set-up, so that an older prefix gets it too;
# without fonts-wine only the buttons suffer, which is no reason to fail.
mub_prefix_marlett() {
    local fonts=$1/drive_c/windows/Fonts source=/usr/share/wine/fonts/marlett.ttf
    [ -f "$fonts/marlett.ttf" ] || [ ! -f "$source" ] || {
        mkdir -p "$fonts" && cp "$source" "$fonts/marlett.ttf"
    }
}

# A new Xvfb on the first free display number from 77 on; the caller holds
# the display lock.
mub_start_display() {
    local n=77 pid i tries
    for tries in 1 2 3 4 5 6 7 8; do
        # A display of another root (a chroot, a container) can answer
        # through the abstract socket even where no lock file is seen.
        while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] ||
              xdpyinfo -display :$n >/dev/null 2>&1; do
            n=$((n + 1))
        done
        setsid Xvfb :$n -screen 0 1280x1024x24 -nolisten tcp \
            </dev/null >"$MUB_WINE_ROOT/xvfb.log" 2>&1 &
        pid=$!
        DISPLAY=:$n
        for i in $(seq 1 100); do
            mub_display_ok && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        # Whoever does not take the lock (an older checkout) may have taken
        # the number meanwhile: then this Xvfb has given up, try the next.
        if kill -0 "$pid" 2>/dev/null && mub_display_ok; then
            echo "$pid" >"$MUB_WINE_ROOT/xvfb.pid"
            echo "$DISPLAY" >"$MUB_WINE_ROOT/display"
            return 0
        fi
        kill "$pid" 2>/dev/null
        n=$((n + 1))
    done
    echo "wine-env: no Xvfb started; see $MUB_WINE_ROOT/xvfb.log" >&2
    return 1
}

# The one place where a prefix is booted: the template's, once (the caller
# holds the template's lock). Whatever every prefix needs goes in here; the
# others are copies.
mub_make_template() {
    [ -f "$MUB_WINE_TEMPLATE/prefix/.mub-ready" ] && return 0
    rm -rf "$MUB_WINE_TEMPLATE/prefix"
    (
        export WINEPREFIX=$MUB_WINE_TEMPLATE/prefix
        wineboot -i >"$MUB_WINE_ROOT/wineboot.log" 2>&1
        # A virtual desktop draws frames and captions and makes activation
        # deterministic; without a window manager every hidden window stalls.
        wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1024x768 /f >/dev/null 2>&1
        mub_prefix_marlett "$WINEPREFIX"
        # Copies are taken from files at rest: no server of the template runs.
        wineserver -w
        touch "$WINEPREFIX/.mub-ready"
    )
}

# A copy of the prefix FROM at TO. Wine's binaries, nearly all of the prefix's
# 1.3 GB, are only ever read: hard links. Everything else, among them the
# registry files and the ini files that programs write in place, is copied.
# The server's note of its socket folder stays behind with the template.
mub_copy_prefix() {
    local from=$1 to=$2 f
    rm -rf "$to"
    mkdir -p "$(dirname "$to")"
    cp -al "$from" "$to"
    rm -f "$to/wineserver"
    (cd "$from" && find . -type f ! -name wineserver ! \( -iname '*.dll' -o -iname '*.exe' \
        -o -iname '*.drv' -o -iname '*.sys' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' \
        -o -iname '*.ax' -o -iname '*.ds' -o -iname '*.tlb' -o -iname '*.nls' -o -iname '*.ttf' \
        -o -iname '*.fon' -o -iname '*.msstyles' \) -print0) |
        while IFS= read -r -d '' f; do
            cp -p --remove-destination "$from/$f" "$to/$f"
        done
    # An update of the prefix (after an upgrade of Wine) would rewrite the
    # binaries in place, through the links, in the template and every copy.
    echo disable >"$to/.update-timestamp"
}

mub_wine_setup() {
    if ! mub_display_ok; then
        if [ -f "$MUB_WINE_ROOT/display" ]; then
            DISPLAY=$(cat "$MUB_WINE_ROOT/display")
        fi
        if ! mub_display_ok; then
            # Sessions of this and other work trees start displays at the
            # same time: the choice of a number and the start are one step.
            { flock 8; mub_start_display 8>&-; } 8>/tmp/.mub-display.lock
        fi
    fi
    export DISPLAY

    if [ ! -f "$WINEPREFIX/.mub-ready" ]; then
        mkdir -p "$MUB_WINE_TEMPLATE"
        { flock 8; mub_make_template 8>&-; } 8>"$MUB_WINE_TEMPLATE/setup.lock"
        mub_copy_prefix "$MUB_WINE_TEMPLATE/prefix" "$WINEPREFIX"
        touch "$WINEPREFIX/.mub-ready"
    fi
    mub_prefix_marlett "$WINEPREFIX"
    # Keep one server alive for the whole run (ended by scripts/wine-stop.sh),
    # and start the prefix's services here, with their output to a file: a
    # service started by the first program of a test run would inherit that
    # program's output pipe and hold it open after the program ended.
    if ! mub_server_running; then
        wineserver -p >/dev/null 2>&1 || true
        wine cmd /c exit 0 </dev/null >>"$MUB_WINE_ROOT/wineboot.log" 2>&1 || true
    fi
}

if [ -z "${MUB_WINE_NO_SETUP:-}" ]; then
    {
        flock 9
        # What the set-up starts (the display, the server) lives on: it must
        # not inherit the lock.
        mub_wine_setup 9>&-
    } 9>"$MUB_WINE_ROOT/setup.lock"
fi

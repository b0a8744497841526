# Sourced by the scripts that run Windows programs under Wine. Sets up, once
# per work tree and under a lock, a Wine prefix in code page 936 with a
# virtual desktop, a virtual X display when none is reachable, and a
# persistent wineserver so that each program start costs little.
#
# Honoured from the environment: MUB_WINE_ROOT (default build/wine of this
# tree), WINEPREFIX, DISPLAY.

MUB_SOURCE_DIR=${MUB_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]:-$0}")/.." && pwd)}
MUB_WINE_ROOT=${MUB_WINE_ROOT:-$MUB_SOURCE_DIR/build/wine}
export MUB_WINE_ROOT
export WINEPREFIX=${WINEPREFIX:-$MUB_WINE_ROOT/prefix}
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

mub_wine_setup() {
    if ! mub_display_ok; then
        if [ -f "$MUB_WINE_ROOT/display" ]; then
            DISPLAY=$(cat "$MUB_WINE_ROOT/display")
        fi
        if ! mub_display_ok; then
            local n=77
            # A display of another root (a chroot, a container) can answer
            # through the abstract socket even where no lock file is seen.
            while [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] ||
                  xdpyinfo -display :$n >/dev/null 2>&1; do
                n=$((n + 1))
            done
            setsid Xvfb :$n -screen 0 1280x1024x24 -nolisten tcp \
                </dev/null >"$MUB_WINE_ROOT/xvfb.log" 2>&1 &
            echo $! >"$MUB_WINE_ROOT/xvfb.pid"
            DISPLAY=:$n
            local i
            for i in $(seq 1 100); do mub_display_ok && break; sleep 0.05; done
            echo "$DISPLAY" >"$MUB_WINE_ROOT/display"
        fi
    fi
    export DISPLAY

    if [ ! -f "$WINEPREFIX/.mub-ready" ]; then
        wineboot -i >"$MUB_WINE_ROOT/wineboot.log" 2>&1
        # A virtual desktop draws frames and captions and makes activation
        # deterministic; without a window manager every hidden window stalls.
        wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /t REG_SZ /d Default /f >/dev/null 2>&1
        wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /t REG_SZ /d 1024x768 /f >/dev/null 2>&1
        wineserver -w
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

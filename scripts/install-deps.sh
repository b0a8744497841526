#!/bin/sh
# Installs what the builds and tests need on a Debian 12 machine, as root.
# Idempotent: when every package and the zh_CN locale are present it only
# checks and returns.
set -eu

PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev googletest \
libbenchmark-dev zlib1g-dev g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32 \
wine64 fonts-wine xvfb imagemagick x11-utils locales fonts-wqy-microhei socat \
python3 python3-serial python3-markdown xauth ser2net iproute2"
# Only for the release test, which opens the package's pages in a real
# browser: 122 MB to fetch, 409 MB installed, about 5 s here.
PACKAGES="$PACKAGES chromium"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' \
        || missing="$missing $p"
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

if [ -n "$missing" ]; then
    echo "install-deps: installing:$missing"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# Wine takes its ANSI code page from the locale; without zh_CN it silently
# falls back to 1252 and every Chinese text turns to mojibake.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null \
        || echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen
fi

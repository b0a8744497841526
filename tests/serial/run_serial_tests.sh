#!/bin/bash
# Runs the serial-port test program under Wine against real pseudo-terminal
# pairs:  run_serial_tests.sh serial_port_test.exe [gtest arguments]
#
# COM9, COM10 and COM255 become the Wine ends of three socat pairs, whose
# Linux ends serial_peer.py holds; COM77 is left unmapped, so that opening it
# fails. Honours MUB_WINE_ROOT. Whatever happens, the socat pairs, the peer
# and the COM mappings made here go away at the end.
set -u

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
exe=$1
shift

. "$source_dir/scripts/wine-env.sh"
dosdevices=$WINEPREFIX/dosdevices

mapped="9 10 255"
unmapped="77"

work=$(mktemp -d "${TMPDIR:-/tmp}/mub-serial.XXXXXX")
pids=()
links=()

cleanup() {
    local p l
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    for l in "${links[@]}"; do rm -f "$l"; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "run_serial_tests: $*" >&2
    exit 1
}

wait_for() {
    local i
    for i in $(seq 1 100); do
        [ -e "$1" ] && return 0
        sleep 0.05
    done
    return 1
}

# 1. the pairs
peer_args=()
for n in $mapped; do
    socat pty,raw,echo=0,link="$work/win$n" pty,raw,echo=0,link="$work/peer$n" \
        </dev/null >/dev/null 2>>"$work/socat.log" &
    pids+=($!)
    peer_args+=("$n=$work/peer$n")
done
for n in $mapped; do
    wait_for "$work/win$n" && wait_for "$work/peer$n" || fail "socat made no pair for COM$n: $(cat "$work/socat.log")"
done

# 2. the COM ports of the prefix; Wine's own mappings (com1 to the host's
# ttyS0 and so on) stay for every number not used here
for n in $mapped; do
    ln -sfn "$work/win$n" "$dosdevices/com$n"
    links+=("$dosdevices/com$n")
done
for n in $unmapped; do
    rm -f "$dosdevices/com$n"
done

# 3. the peer
/usr/bin/python3 "$here/serial_peer.py" "$work/peer.port" "${peer_args[@]}" \
    </dev/null >"$work/peer.log" 2>&1 &
pids+=($!)
wait_for "$work/peer.port" || fail "the peer did not start: $(cat "$work/peer.log")"
export MUB_SERIAL_PEER=127.0.0.1:$(cat "$work/peer.port")

# 4. the program, ended in time for the clean-up here should it hang
timeout --kill-after=10 240 "$source_dir/scripts/wine-run.sh" "$exe" "$@"
rc=$?
if [ -s "$work/peer.log" ]; then
    echo "--- peer log" >&2
    cat "$work/peer.log" >&2
fi
exit $rc

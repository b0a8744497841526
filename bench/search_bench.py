#!/usr/bin/python3
"""What the search for a machine costs over a network serial server against
a tty: `mubtool upgrade --model-check-only` natively on one port and without
`--wait`, the machine a machine_emulator on a socat pseudo-terminal pair,
the server socat on loopback in front of the pair's host end.

    bench/search_bench.py --bin-dir build/bench/bin [--rounds 9] [--baud 115200]
                          [--before-dir OTHER/build/bench/bin]

The commands of one round, in an order that turns by one each round so that
whatever else the computer does falls on all of them:
    present tty     the machine through its pair's host end (--tty),
    present tcp     the machine through its server (--tcp; the server sends
                    at once, nodelay, as a device server does),
    present nagle   the machine through a relay that keeps Nagle's rule
                    (socat without nodelay),
    absent tty      a pair with nobody on its machine end (--tty),
    absent tcp      a server that accepts and relays to such a pair.
With --before-dir, every command runs with that build's mubtool as well, in
the same rounds.

Each time is from the command's start: to the machine found (its tag
answered the probe), to it identified (its model and versions read), and
to the command's exit; where nobody answers, only the exit (the search has
given up: three visits of the one port). The times come from the progress
events on standard error (--progress-json) as they arrive. Before each
command the bench waits until every server has let go of the tty it served
the last client on.

Prints each round and, as ratios of the medians, each line's figure against
the tty's (aim: at most 1.1 with a machine present). Asserts nothing; a run
that fails says so and stops.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tcp_upgrade_bench as tb  # noqa: E402
from tcp_upgrade_bench import harness  # noqa: E402

FOUND = "检测到USB设备"
IDENTIFIED_PHASE = "checking"


def run(tool, baud, endpoint, present, servers):
    """(found, identified, exit) seconds from the start; None where that
    did not happen."""
    for s in servers:
        s.wait_idle()
    args = [tool, "upgrade", "--model-check-only", "--json", "--progress-json",
            "--baud", str(baud)] + endpoint
    found = identified = None
    start = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
    for line in iter(p.stderr.readline, b""):
        now = time.monotonic() - start
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if found is None and event.get("message", "").startswith(FOUND):
            found = now
        if identified is None and event.get("phase") == IDENTIFIED_PHASE:
            identified = now
    out = p.stdout.read().decode()
    p.wait()
    took = time.monotonic() - start
    record = json.loads(out.splitlines()[0])
    want = "ok" if present else "not_found"
    if record["reason"] != want or (present and identified is None):
        sys.exit("FAILED: %s ended %s, not %s\n%s" % (" ".join(args), record["reason"], want, out))
    return found, identified, took


def median(values):
    got = [v for v in values if v is not None]
    return statistics.median(got) if got else None


def ms(value):
    return "-" if value is None else "%.1f ms" % (1000 * value)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--before-dir")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--baud", type=int, default=115200)
    a = ap.parse_args()
    os.environ["MUB_BIN_DIR"] = os.environ["MUB_NATIVE_BIN_DIR"] = str(Path(a.bin_dir).resolve())
    tools = {"": str(harness.bin_dir() / "mubtool")}
    if a.before_dir:
        tools["before "] = str(Path(a.before_dir).resolve() / "mubtool")

    folder = tempfile.mkdtemp(prefix="search-bench-")
    parts = []
    try:
        pair = harness.SerialPair(folder, "machine")
        parts.append(pair)
        cfg = Path(folder) / "machine.cfg"
        cfg.write_text(harness.machine_config({"baud": a.baud}), encoding="utf-8")
        parts.append(harness.MachineEmulator(cfg, pair.machine, Path(folder) / "machine.log"))
        server = tb.Server(folder, "server", pair.host)
        parts.append(server)
        nagle = tb.Server(folder, "nagle", pair.host, nodelay=False)
        parts.append(nagle)
        empty = harness.SerialPair(folder, "empty")
        parts.append(empty)
        empty_server = tb.Server(folder, "empty-server", empty.host)
        parts.append(empty_server)
        servers = [server, nagle, empty_server]
        lines = {
            "present tty": (["--tty", str(pair.host)], True),
            "present tcp": (["--tcp", server.address()], True),
            "present nagle": (["--tcp", nagle.address()], True),
            "absent tty": (["--tty", str(empty.host)], False),
            "absent tcp": (["--tcp", empty_server.address()], False),
        }
        order = [build + name for build in tools for name in lines]
        times = {name: [] for name in order}
        print("one port, no --wait, %d baud; found / identified / exit from the command's start"
              % a.baud)
        for n in range(a.rounds):
            turned = order[n % len(order):] + order[:n % len(order)]
            for name in turned:
                build = "before " if name.startswith("before ") else ""
                endpoint, present = lines[name[len(build):]]
                times[name].append(run(tools[build], a.baud, endpoint, present, servers))
            print("round %d: %s" % (n + 1, ", ".join(
                "%s %s" % (name, "/".join(ms(t) for t in times[name][-1] if t is not None))
                for name in order)))
    finally:
        for part in reversed(parts):
            part.stop()

    print("medians of %d rounds:" % a.rounds)
    med = {name: [median([t[i] for t in times[name]]) for i in range(3)] for name in order}
    for name in order:
        print("  %-21s found %9s  identified %9s  exit %9s" % ((name,) + tuple(map(ms, med[name]))))
    print("against the tty's (aim: at most 1.1 with a machine present):")
    for build in tools:
        for name in lines:
            if "tty" in name:
                continue
            tty = med[build + name.split()[0] + " tty"]
            ratios = ["%s %.3f" % (what, m / t) for what, m, t in
                      zip(("found", "identified", "exit"), med[build + name], tty)
                      if m is not None and t]
            print("  %-21s %s" % (build + name, ", ".join(ratios)))


if __name__ == "__main__":
    main()

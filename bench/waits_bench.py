#!/usr/bin/python3
"""What waiting costs, side by side for two builds of the program in one run
(each figure measured for one build and then the other before the next):

    bench/waits_bench.py --bin-dir build/windows/bin --before-dir OLD/build/windows/bin
                         [--seconds 5] [--kib 256] [--only poll,answer,floor,transfer]
                         [--rounds 5]

poll: processor of the tool's process and the prefix's wineserver (share of
one core, and the voluntary context switches a second of all their threads)
with the window idle and no run, then while an upgrade polls for a machine that is not attached (USB: the stand-in unplugged; COM:
the configured port and COM1 to COM4 open and never answer).

answer: the p99 of a WM_NULL sent to the main window every 10 ms from
another program (responsiveness_probe.exe of the --bin-dir build, for both)
while connecting (no
machine) and while transferring, in both modes at each rate of the baud-rate
box (--rates).

floor: a KIB KiB upgrade at 115200 over the stand-in, the tool's 耗时 (from
the block request to the end of image) against floor_host.exe of the --bin-dir
build over the same stand-in, machine and image: the same library calls
alone, no window.

transfer: a KIB KiB upgrade at 115200 through the window, over USB (the
stand-in) and over COM (machine_emulator on a pseudo-terminal pair), the
tool's 耗时, in --rounds rounds; each round runs both builds, in an order
that turns each round, and the figure is the ratio of the medians.

The real programs under Wine against the emulated machine, in the sessions of
upgrade_bench.py; run inside a Wine session (scripts/wine-session.sh). Needs
the native build's machine_emulator for COM (MUB_NATIVE_BIN_DIR). Prints
figures and asserts nothing.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import responsiveness_bench as rb  # noqa: E402
import upgrade_bench as ub  # noqa: E402
from upgrade_bench import harness  # noqa: E402

FLOOR_BAUD = 115200
# Every rate of the baud-rate box.
RATES = (4800, 9600, 19200, 38400, 51200, 57600, 102400, 115200)


def use_build(path):
    """Every session made from now on starts the programs of this bin folder."""
    harness._bin_dir = Path(path).resolve()
    os.environ["MUB_BIN_DIR"] = str(harness._bin_dir)


def switches(pids):
    """Voluntary context switches of every thread of the processes."""
    total = 0
    for pid in pids:
        for task in Path("/proc/%d/task" % pid).iterdir():
            try:
                for line in (task / "status").read_text().splitlines():
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
            except OSError:
                continue
    return total


def shares(pids, seconds):
    s0 = switches(pids)
    t0 = time.monotonic()
    share = ub.share_of_a_core(pids, seconds)
    wall = time.monotonic() - t0
    return sum(share.values()), (switches(pids) - s0) / wall


def poll(mode, seconds):
    """(idle share, idle switches/s, polling share, polling switches/s)."""
    if mode == "USB":
        args, station, waiting = (dict(ub.MACHINE, unplugged=1), "USB"), {}, ub.NO_DEVICE
    else:
        args = (None, "COM%d" % ub.SILENT_PORTS[0])
        station, waiting = {"silent": ub.SILENT_PORTS}, ub.CONNECTING
    with ub.Session("%s-poll" % mode.lower(), mode, b"\x00" * 1024, *args, **station) as s:
        prefix = harness.wine_prefix()
        pids = (ub.wine_processes(prefix, "mubflash.exe") + ub.wine_processes(prefix, "wineserver"))
        time.sleep(1)
        idle = shares(pids, seconds)
        s.start_upgrade()
        s.driver.wait_text(1016, waiting, 10000)
        polling = shares(pids, seconds)
        still = s.driver.text(1029) == ub.STOP
    return idle + polling + (still,)


def p99(line):
    fields = line.split()
    return float(fields[fields.index("p99") + 1]) if "p99" in fields else float("nan")


def tool_transfer(image, mode="USB"):
    """The tool's 耗时 in seconds over USB or COM, or None."""
    machine = dict(ub.MACHINE, baud=FLOOR_BAUD)
    configured = "USB" if mode == "USB" else "COM%d" % ub.MACHINE_PORT
    with ub.Session("%s-floor-tool" % mode.lower(), mode, image, machine, configured,
                    port=ub.MACHINE_PORT) as s:
        s.start_upgrade()
        log = s.wait_end(60 + 20 * ub.wire_seconds(len(image) // ub.BLOCK))
        if log is None:
            return None
        m = ub.ELAPSED.search(log)
        return float(m.group(1)) if m else None


def floor_transfer(image, floor_exe):
    """floor_host's elapsed seconds over the stand-in of the current build."""
    machine = dict(ub.MACHINE, baud=FLOOR_BAUD)
    work = harness.make_work_folder("bench-floor")
    shutil.copy2(floor_exe, work / "floor_host.exe")
    (work / "image.bin").write_bytes(image)
    station = harness.Station(work, "USB", machine=machine)
    try:
        baud_index = RATES.index(FLOOR_BAUD)
        r = subprocess.run([str(harness.WINE_RUN), str(work / "floor_host.exe"),
                            harness.windows_path(work / "image.bin"), str(baud_index), "VQ7A",
                            ub.MODEL, ub.HARDWARE, ub.SOFTWARE], cwd=work, capture_output=True,
                           timeout=300, errors="replace")
    finally:
        station.stop()
    out = r.stdout.strip()
    if not out.startswith("elapsed_ms"):
        print("  floor host: %r %r" % (out, r.stderr[-300:]))
        return None
    return float(out.split()[1]) / 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", default=os.environ.get("MUB_BIN_DIR"))
    parser.add_argument("--before-dir", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--kib", type=int, default=256)
    parser.add_argument("--only", default="poll,answer,floor,transfer")
    parser.add_argument("--rounds", type=int, default=5, help="the rounds of the transfer figure")
    parser.add_argument("--rates", default=",".join(map(str, RATES)),
                        help="the rates of the answer figure")
    args = parser.parse_args()
    if not args.bin_dir:
        sys.exit("waits_bench: pass --bin-dir DIR or set MUB_BIN_DIR")
    builds = [("before", Path(args.before_dir).resolve()), ("after", Path(args.bin_dir).resolve())]
    # The instruments of the --bin-dir build measure both.
    floor_exe = builds[1][1] / "floor_host.exe"
    probe_exe = builds[1][1] / "responsiveness_probe.exe"
    only = set(args.only.split(","))
    rates = [int(r) for r in args.rates.split(",") if r]
    rows = []

    def row(figure, values, unit, fmt):
        b, a = values
        ratio = a / b if b else float("nan")
        rows.append((figure, fmt % b, fmt % a, "%.3f" % ratio))
        print("  %-58s before %s%s  after %s%s  after/before %.3f"
              % (figure, fmt % b, unit, fmt % a, unit, ratio))

    if "poll" in only:
        print("Processor of the tool and the wineserver, share of one core (%g s each):"
              % args.seconds)
        for mode in ("USB", "COM"):
            got = {}
            for name, path in builds:
                use_build(path)
                got[name] = poll(mode, args.seconds)
                g = got[name]
                print("  %s %-6s idle %.3f (%.0f switches/s), polling %.3f (%.0f switches/s)%s"
                      % (mode, name, g[0], g[1], g[2], g[3], "" if g[4] else " (polling ended)"))
            row("%s polling for an absent machine, of a core" % mode,
                (got["before"][2], got["after"][2]), "", "%.3f")
            row("%s polling, voluntary switches a second" % mode,
                (got["before"][3], got["after"][3]), "", "%.0f")
            row("%s window idle, no run, of a core" % mode,
                (got["before"][0], got["after"][0]), "", "%.3f")
    if "answer" in only:
        print("WM_NULL every 10 ms from another program, time until it returns:")
        cases = [(m, p, r) for m in ("USB", "COM") for p in ("connecting", "transferring")
                 for r in rates]
        for mode, phase, rate in cases:
            got = {}
            for name, path in builds:
                use_build(path)
                got[name] = rb.answering(mode, phase, args.seconds, rate, probe_exe)
                print("  %s %s %d %-6s %s" % (mode, phase, rate, name, got[name]))
            row("p99 %s %s at %d, ms" % (mode, phase, rate),
                (p99(got["before"]), p99(got["after"])), " ms", "%.1f")
    if "floor" in only:
        image = bytes(random.Random(args.kib).randrange(256) for _ in range(args.kib * 1024))
        wire = ub.wire_seconds(-(-len(image) // ub.BLOCK))
        print("A %d KiB upgrade at %d over the stand-in (wire time %.3f s):"
              % (args.kib, FLOOR_BAUD, wire))
        over = {}
        for name, path in builds:
            use_build(path)
            tool = tool_transfer(image)
            floor = floor_transfer(image, floor_exe)
            if tool is None or floor is None:
                print("  %s: a run failed" % name)
                continue
            over[name] = tool / floor
            print("  %-6s tool %.3f s (%.3f x wire), floor %.3f s (%.3f x wire), tool/floor %.3f"
                  % (name, tool, tool / wire, floor, floor / wire, tool / floor))
        if len(over) == 2:
            row("USB upgrade at 115200, the tool over the floor", (over["before"], over["after"]),
                " x", "%.3f")
    if "transfer" in only:
        image = bytes(random.Random(args.kib).randrange(256) for _ in range(args.kib * 1024))
        wire = ub.wire_seconds(-(-len(image) // ub.BLOCK))
        print("A %d KiB upgrade at %d through the window, the tool's 耗时 (wire time %.3f s),"
              " %d rounds:" % (args.kib, FLOOR_BAUD, wire, args.rounds))
        for mode in ("USB", "COM"):
            took = {name: [] for name, _ in builds}
            for n in range(args.rounds):
                for name, path in builds[n % 2:] + builds[:n % 2]:
                    use_build(path)
                    t = tool_transfer(image, mode)
                    if t is None:
                        sys.exit("  %s %s: a run failed" % (mode, name))
                    took[name].append(t)
                print("  %s round %d: before %.3f s, after %.3f s"
                      % (mode, n + 1, took["before"][-1], took["after"][-1]))
            row("%s upgrade at 115200 through the window, median of %d, s" % (mode, args.rounds),
                (statistics.median(took["before"]), statistics.median(took["after"])), " s",
                "%.3f")
    print()
    print("| figure | before | after | after/before |")
    print("|---|---|---|---|")
    for r in rows:
        print("| %s | %s | %s | %s |" % r)


if __name__ == "__main__":
    main()

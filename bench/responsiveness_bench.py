#!/usr/bin/python3
"""Whether the window keeps answering: while the tool connects (polling for
a machine that is not attached) and while it transfers, a WM_NULL is sent to
the main window every 10 ms from another program (responsiveness_probe.exe)
and the time until it returns is taken; the percentiles are printed.

    bench/responsiveness_bench.py --bin-dir build/windows/bin [--seconds 8]
                                  [--modes USB,COM]

The real program under Wine against the emulated machine, in the sessions of
upgrade_bench.py. Prints figures and asserts nothing.
"""
import argparse
import os
import random
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import upgrade_bench as ub  # noqa: E402
from upgrade_bench import harness  # noqa: E402


def probe(seconds, exe=None):
    exe = exe or harness.bin_dir() / "responsiveness_probe.exe"
    r = subprocess.run([str(harness.WINE_RUN), str(exe), ub.CAPTION, str(seconds), "10"],
                       capture_output=True, text=True, errors="replace", timeout=seconds + 60)
    return (r.stdout.strip() or r.stderr.strip()).splitlines()[-1]


def answering(mode, phase, seconds, baud=ub.BAUD, probe_exe=None):
    """The probe's line while the tool connects or transfers at baud."""
    image = bytes(random.Random(7).randrange(256) for _ in range(512 * 1024))
    if phase == "connecting":
        if mode == "USB":
            args, station = (dict(ub.MACHINE, unplugged=1), "USB"), {}
        else:
            args, station = (None, "COM%d" % ub.SILENT_PORTS[0]), {"silent": ub.SILENT_PORTS}
    else:
        configured = "USB" if mode == "USB" else "COM%d" % ub.MACHINE_PORT
        args, station = (dict(ub.MACHINE, baud=baud), configured), {"port": ub.MACHINE_PORT}
    name = "%s-responsive-%s-%d" % (mode.lower(), phase, baud)
    with ub.Session(name, mode, image, *args, baud=baud, **station) as s:
        s.start_upgrade()
        if phase == "transferring":
            s.driver.wait_contains(1016, "更新中", 30000)
        line = probe(seconds, probe_exe)
        still = s.driver.text(1029) == ub.STOP
    return line + ("" if still else "  (the run ended early)")


def measure(mode, phase, seconds):
    print("  %-4s %-13s %s" % (mode, phase, answering(mode, phase, seconds)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", default=os.environ.get("MUB_BIN_DIR"))
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--modes", default="USB,COM")
    args = parser.parse_args()
    if not args.bin_dir:
        sys.exit("responsiveness_bench: pass --bin-dir DIR or set MUB_BIN_DIR")
    os.environ["MUB_BIN_DIR"] = str(Path(args.bin_dir).resolve())
    print("A WM_NULL to the main window every 10 ms, the time until it returns:")
    for mode in [m.strip().upper() for m in args.modes.split(",") if m.strip()]:
        for phase in ("connecting", "transferring"):
            measure(mode, phase, args.seconds)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""What several machines at once cost against one alone: `mubtool upgrade`
natively, each machine a machine_emulator at 115200 baud on its own socat
pseudo-terminal pair, the same image every time.

    bench/parallel_upgrade_bench.py --bin-dir build/bench/bin [--machines 8] [--kib 40] [--rounds 3]

One round is one upgrade of one machine, then one of --machines machines
at once, each timed from the start of the command to its end; the rounds
alternate the two so that whatever else the computer does falls on both.
Prints each round's times and the ratio of the medians (the figure: at
most 1.2 is the aim). Asserts nothing; a run that fails says so.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

BAUD = 115200
MACHINE = {"baud": BAUD, "model": "VQ-EMU", "hardware_version": "1.0", "software_version": "1.00"}


def machines(folder, count, tag):
    made = []
    for i in range(count):
        name = "%s%d" % (tag, i)
        pair = harness.SerialPair(folder, name)
        cfg = Path(folder) / (name + ".cfg")
        settings = dict(MACHINE, image_out=Path(folder) / (name + ".bin"))
        cfg.write_text(harness.machine_config(settings), encoding="utf-8")
        made.append((pair, harness.MachineEmulator(cfg, pair.machine, Path(folder) / (name + ".log")),
                     settings["image_out"]))
    return made


def upgrade(tool, package, made):
    for _, _, out in made:
        if out.exists():
            out.unlink()
    args = [tool, "upgrade", package, "--json", "--baud", str(BAUD)]
    for pair, _, _ in made:
        args += ["--tty", str(pair.host)]
    start = time.monotonic()
    p = subprocess.run(args, capture_output=True, timeout=600)
    took = time.monotonic() - start
    # The machines' records, then the totals.
    records = [json.loads(line) for line in p.stdout.decode().splitlines()][:-1]
    if p.returncode != 0 or len(records) != len(made) or any(r["result"] != "ok" for r in records):
        sys.exit("FAILED: exit %d\n%s%s" % (p.returncode, p.stdout.decode(), p.stderr.decode()))
    return took, records


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--machines", type=int, default=8)
    ap.add_argument("--kib", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    os.environ["MUB_BIN_DIR"] = os.environ["MUB_NATIVE_BIN_DIR"] = str(Path(a.bin_dir).resolve())
    tool = str(harness.bin_dir() / "mubtool")

    folder = tempfile.mkdtemp(prefix="parallel-bench-")
    image = random.Random(1).randbytes(a.kib * 1024)
    package = Path(folder) / "bench.mub"
    package.write_bytes(harness.package_file("VQ-EMU", "1.0", "1.01", image))
    one = machines(folder, 1, "one")
    many = machines(folder, a.machines, "many")
    blocks = (len(image) + 127) // 128
    padded = image + b"\xff" * (blocks * 128 - len(image))
    alone, together = [], []
    try:
        for n in range(a.rounds):
            t1, _ = upgrade(tool, str(package), one)
            tn, records = upgrade(tool, str(package), many)
            if any(out.read_bytes() != padded for _, _, out in one + many):
                sys.exit("FAILED: an image the machine received differs from the package's")
            alone.append(t1)
            together.append(tn)
            slowest = max(r["elapsedMs"] for r in records) / 1000
            print("round %d: 1 machine %.3f s, %d machines %.3f s (slowest machine %.3f s), ratio %.3f"
                  % (n + 1, t1, a.machines, tn, slowest, tn / t1))
    finally:
        for pair, emulator, _ in one + many:
            emulator.stop()
            pair.stop()
    ratio = statistics.median(together) / statistics.median(alone)
    print("image %d bytes (%d blocks) at %d baud; median 1 machine %.3f s, %d machines at once %.3f s"
          % (len(image), blocks, BAUD, statistics.median(alone), a.machines,
             statistics.median(together)))
    print("ratio %d machines / 1 machine: %.3f (aim: at most 1.2)" % (a.machines, ratio))


if __name__ == "__main__":
    main()

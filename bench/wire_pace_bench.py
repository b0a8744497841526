#!/usr/bin/python3
"""The pace of the block phase against the line's own time, side by side:
wire_host (a host written from the wire protocol alone, plain poll, read
and write on the tty) and `mubtool upgrade`, each upgrading one emulated
machine at 115200 baud over a socat pseudo-terminal pair; then mubtool
upgrading --machines machines at once against one alone, and the processor
time each machine costs.

    bench/wire_pace_bench.py --bin-dir build/bench/bin [--machines 32] [--kib 40] [--rounds 3]

The block phase is read the same way for both hosts from the emulator's
trace: from the instant its "C" went out to the instant its last ACK went
out. The wire time of the phase is what its bytes take on the line, 10 bits
a byte: 133 bytes of each frame and the 1 byte of its ACK. A round runs the
host alone, mubtool alone and mubtool on all machines, one after another,
so that whatever else the computer does falls on all three; every machine
is a fresh emulator on a fresh pair. Processor time is user + system of the
host's own process (not the emulators, not socat), divided by its machines.

Prints each round and the medians as ratios. Asserts nothing; a run that
fails says so and stops.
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
MODEL, HARDWARE, SOFTWARE, NEW_SOFTWARE = "VQ-EMU", "1.0", "1.00", "1.01"
FRAME_BYTES, ACK_BYTES = 133, 1


def wire_s(blocks):
    return blocks * (FRAME_BYTES + ACK_BYTES) * 10 / BAUD


class Machines:
    """count fresh emulated machines, each on its own pair, with a trace."""

    def __init__(self, folder, count, tag):
        self.made = []
        try:
            for i in range(count):
                name = "%s%d" % (tag, i)
                pair = harness.SerialPair(folder, name)
                cfg = Path(folder) / (name + ".cfg")
                settings = {"baud": BAUD, "model": MODEL, "hardware_version": HARDWARE,
                            "software_version": SOFTWARE,
                            "image_out": Path(folder) / (name + ".bin"),
                            "trace_out": Path(folder) / (name + ".trace")}
                cfg.write_text(harness.machine_config(settings), encoding="utf-8")
                emulator = harness.MachineEmulator(cfg, pair.machine, Path(folder) / (name + ".log"))
                self.made.append((pair, emulator, settings))
        except Exception:
            self.stop()
            raise

    def ttys(self):
        return [str(pair.host) for pair, _, _ in self.made]

    def wait_for_updates(self, timeout_s=10.0):
        """Until every emulator has ended its update: a host that leaves
        right after its end of image is gone before the machine has read it."""
        deadline = time.monotonic() + timeout_s
        for _, _, settings in self.made:
            trace = settings["trace_out"]
            while " update " not in trace.read_text() and time.monotonic() < deadline:
                time.sleep(0.02)

    def stop(self):
        for pair, emulator, _ in self.made:
            emulator.stop()
            pair.stop()

    def results(self, padded):
        """[(block phase s, blocks)] per machine, after stop(); exits when a
        machine did not get the image whole."""
        out = []
        for _, _, settings in self.made:
            image = settings["image_out"]
            if not image.exists() or image.read_bytes() != padded:
                sys.exit("FAILED: %s did not receive the package's image" % image)
            out.append(block_phase(settings["trace_out"]))
        return out


def block_phase(trace):
    """(seconds from the "C" going out to the last ACK going out, blocks)."""
    start = end = None
    blocks = 0
    for line in Path(trace).read_text().splitlines():
        stamp, what, *rest = line.split(" ", 2)
        detail = rest[0] if rest else ""
        if what == "out" and detail == "43" and start is None:
            start = float(stamp)
        elif what == "out" and detail == "06" and start is not None:
            end = float(stamp)
        elif what == "update":
            blocks = json.loads(detail)["blocks"]
    if start is None or end is None or blocks == 0:
        sys.exit("FAILED: no block phase in %s" % trace)
    return (end - start) / 1000, blocks


def run(args, folder):
    """(wall seconds, processor seconds, stdout) of one command."""
    with open(Path(folder) / "stderr.log", "wb") as err:
        start = time.monotonic()
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err)
        out = p.stdout.read()
        _, status, usage = os.wait4(p.pid, 0)
        took = time.monotonic() - start
        p.stdout.close()
        p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("FAILED: %s exit %d\n%s%s" % (args[0], p.returncode, out.decode(),
                                               (Path(folder) / "stderr.log").read_text()))
    return took, usage.ru_utime + usage.ru_stime, out


def measure(folder, count, tag, command, padded):
    machines = Machines(folder, count, tag)
    try:
        took, cpu, out = run(command(machines.ttys()), folder)
        machines.wait_for_updates()
    finally:
        machines.stop()
    return took, cpu / count, machines.results(padded), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--machines", type=int, default=32)
    ap.add_argument("--kib", type=int, default=40)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    os.environ["MUB_BIN_DIR"] = os.environ["MUB_NATIVE_BIN_DIR"] = str(Path(a.bin_dir).resolve())
    bins = harness.bin_dir()
    tag = next(line.split("=", 1)[1].strip()
               for line in (bins / "deploy.ini").read_bytes().decode("gbk").splitlines()
               if line.startswith("DeviceTag="))

    folder = tempfile.mkdtemp(prefix="wire-pace-bench-")
    image = random.Random(1).randbytes(a.kib * 1024)
    blocks = (len(image) + 127) // 128
    padded = image + b"\xff" * (blocks * 128 - len(image))
    raw = Path(folder) / "bench.bin"
    raw.write_bytes(image)
    package = Path(folder) / "bench.mub"
    package.write_bytes(harness.package_file(MODEL, HARDWARE, NEW_SOFTWARE, image))

    def host(ttys):
        return [str(bins / "wire_host"), "--tty", ttys[0], "--image", str(raw), "--tag", tag,
                "--model", MODEL, "--hardware", HARDWARE, "--software", NEW_SOFTWARE,
                "--baud", str(BAUD)]

    def tool(ttys):
        args = [str(bins / "mubtool"), "upgrade", str(package), "--json", "--baud", str(BAUD)]
        for tty in ttys:
            args += ["--tty", tty]
        return args

    host_pace, tool_pace, many_pace, alone_s, together_s, cpu_one, cpu_many, cpu_host = ([] for _ in range(8))
    print("image %d bytes, %d blocks at %d baud: block phase on the wire %.3f s"
          % (len(image), blocks, BAUD, wire_s(blocks)))
    for n in range(a.rounds):
        _, cpu_h, [(h, hb)], _ = measure(folder, 1, "host%d-" % n, host, padded)
        t1, cpu_1, [(m, mb)], _ = measure(folder, 1, "one%d-" % n, tool, padded)
        tn, cpu_n, phases, out = measure(folder, a.machines, "many%d-" % n, tool, padded)
        # The machines' records, and the totals on the last line.
        records = [json.loads(line) for line in out.decode().splitlines()][:-1]
        if len(records) != a.machines or any(r["result"] != "ok" for r in records):
            sys.exit("FAILED: not every machine of %d was upgraded\n%s" % (a.machines, out.decode()))
        host_pace.append(h / wire_s(hb))
        tool_pace.append(m / wire_s(mb))
        many_pace.append(max(p / wire_s(b) for p, b in phases))
        alone_s.append(t1)
        together_s.append(tn)
        cpu_host.append(cpu_h)
        cpu_one.append(cpu_1)
        cpu_many.append(cpu_n)
        print("round %d: block phase / wire: wire_host %.3f, mubtool %.3f (mubtool / wire_host %.3f), "
              "slowest of %d at once %.3f; command %d at once / 1: %.3f; processor per machine: "
              "wire_host %.3f s, mubtool 1 %.3f s, %d at once %.3f s"
              % (n + 1, host_pace[-1], tool_pace[-1], tool_pace[-1] / host_pace[-1], a.machines,
                 many_pace[-1], a.machines, tn / t1, cpu_h, cpu_1, a.machines, cpu_n))
    med = statistics.median
    print("medians of %d rounds:" % a.rounds)
    print("  block phase / wire time: wire_host %.3f, mubtool %.3f; mubtool / wire_host %.3f "
          "(aim: at most 1.03)" % (med(host_pace), med(tool_pace), med(tool_pace) / med(host_pace)))
    print("  %d machines at once / 1 machine, whole command: %.3f (aim: at most 1.05); "
          "slowest machine's block phase / wire %.3f"
          % (a.machines, med(together_s) / med(alone_s), med(many_pace)))
    print("  processor seconds per machine: wire_host %.3f, mubtool alone %.3f, %d at once %.3f"
          % (med(cpu_host), med(cpu_one), a.machines, med(cpu_many)))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""What a serial device server in front of the machines costs: `mubtool
upgrade --tcp` natively, each machine a machine_emulator at 115200 baud on
its own socat pseudo-terminal pair, with a socat TCP server on loopback in
front of the pair's host end (`nodelay`, as a device server sends); or,
with --server ser2net, `mubtool upgrade --rfc2217` through one ser2net with
a telnet(rfc2217) port for each pair's host end (harness.Ser2net), which
the tool sets to 115200 itself.

    bench/tcp_upgrade_bench.py --bin-dir build/bench/bin [--server socat|ser2net]
                               [--machines 16] [--kib 64] [--rounds 7]

The same machines serve every command, so that the only difference between
the first two is the server: one round runs, in an order that turns by one
each round so that whatever else the computer does falls on all three,
    pty   machine 0 through its pair's host end (--tty),
    tcp   machine 0 through its server (--tcp; rfc2217 with ser2net),
    all   every machine through its server at once (one command, a --tcp
          or --rfc2217 each).
The block phase is the tool's own figure, the seconds of "耗时:" in the
machine's message (from the machine's block request "C" to the end of the
image going out after the last block's ACK); the command's time is its
wall time, start to exit. Before each command the bench waits until every
server has let go of the tty it served the last client on.

Prints each round and the ratios of the medians: tcp / pty of the block
phase (aim: within 2 %), and all / tcp of the slowest machine's block phase
(the figure; aim: at most 1.05) with the whole command's beside it. Asserts
nothing; a run that fails says so and stops.
"""
import argparse
import json
import os
import random
import re
import socket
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
ELAPSED = re.compile(r"耗时:([0-9.]+)秒")


def wire_s(blocks):
    """What a block phase's bytes take on the line, 10 bits a byte."""
    return blocks * (FRAME_BYTES + ACK_BYTES) * 10 / BAUD


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server(harness._Background):
    """socat serving a tty to each TCP client on a loopback port, as a
    serial device server does; the tty is opened at each connect. Without
    nodelay it keeps Nagle's rule, as a relay on the way may."""

    def __init__(self, folder, name, tty, nodelay=True):
        self.port = free_port()
        log = Path(folder) / (name + ".server.log")
        listen = "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % self.port
        super().__init__(["socat", "-d", "-d", listen + (",nodelay" if nodelay else ""),
                          "FILE:%s,raw,echo=0" % tty], log)
        deadline = time.monotonic() + 5
        while "listening on" not in log.read_text(errors="replace"):
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("socat is not listening for %s; see %s" % (name, log))
            time.sleep(0.02)

    def address(self):
        return "127.0.0.1:%d" % self.port

    def wait_idle(self, timeout_s=5.0):
        """Until the child that served the last client has ended: socat
        keeps it reading the tty for half a second after the client has
        gone, and what it reads then is lost to the next client (the tty's
        own or the next server's child)."""
        children = Path("/proc/%d/task/%d/children" % (self._proc.pid, self._proc.pid))
        deadline = time.monotonic() + timeout_s
        while children.read_text().strip():
            if time.monotonic() > deadline:
                sys.exit("FAILED: the server on port %d still serves a client gone" % self.port)
            time.sleep(0.02)


class Ser2netPort:
    """One port of a ser2net that serves many ttys, as a server of the
    bench's: its address, and a wait until ser2net has closed the tty."""

    def __init__(self, ser2net, index, tty):
        self.ser2net, self.index, self.tty = ser2net, index, os.path.realpath(tty)

    def address(self):
        return self.ser2net.addresses[self.index]

    def wait_idle(self, timeout_s=5.0):
        fds = Path("/proc/%d/fd" % self.ser2net._proc.pid)
        deadline = time.monotonic() + timeout_s
        while any(os.path.realpath(fd) == self.tty for fd in fds.iterdir()):
            if time.monotonic() > deadline:
                sys.exit("FAILED: ser2net still holds %s" % self.tty)
            time.sleep(0.02)

    def stop(self):
        self.ser2net.stop()


class Machine:
    """An emulated machine on its own pair, and a server in front of it
    (socat's own; serve() gives it a port of a shared ser2net)."""

    def __init__(self, folder, name, socat=True):
        self.pair = self.emulator = self.server = None
        try:
            self.pair = harness.SerialPair(folder, name)
            self.image = Path(folder) / (name + ".bin")
            cfg = Path(folder) / (name + ".cfg")
            cfg.write_text(harness.machine_config({
                "baud": BAUD, "model": MODEL, "hardware_version": HARDWARE,
                "software_version": SOFTWARE, "image_out": self.image}), encoding="utf-8")
            self.emulator = harness.MachineEmulator(cfg, self.pair.machine,
                                                    Path(folder) / (name + ".log"))
            if socat:
                self.server = Server(folder, name, self.pair.host)
        except Exception:
            self.stop()
            raise

    def stop(self):
        for part in (self.server, self.emulator, self.pair):
            if part is not None:
                part.stop()


def upgrade(tool, package, endpoints, machines, padded, folder):
    """(wall seconds, [block phase seconds per machine]) of one command."""
    for m in machines:
        m.server.wait_idle()
        m.image.unlink(missing_ok=True)
    args = [tool, "upgrade", package, "--json", "--baud", str(BAUD)] + endpoints
    with open(Path(folder) / "stderr.log", "wb") as err:
        start = time.monotonic()
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=err, timeout=600)
        took = time.monotonic() - start
    out = p.stdout.decode()
    # The machines' records, then the totals.
    records = [json.loads(line) for line in out.splitlines()][:-1]
    if p.returncode != 0 or len(records) != len(machines) or any(r["result"] != "ok" for r in records):
        sys.exit("FAILED: exit %d\n%s%s" % (p.returncode, out,
                                            (Path(folder) / "stderr.log").read_text()))
    # The machine writes its image once it has read the end of the image,
    # which may be a moment after the tool has left.
    deadline = time.monotonic() + 10
    while not all(m.image.exists() for m in machines) and time.monotonic() < deadline:
        time.sleep(0.02)
    if any(not m.image.exists() or m.image.read_bytes() != padded for m in machines):
        sys.exit("FAILED: an image a machine received differs from the package's")
    phases = []
    for r in records:
        found = ELAPSED.search(r["message"])
        if not found:
            sys.exit("FAILED: no block phase in the message %r" % r["message"])
        phases.append(float(found.group(1)))
    return took, phases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--server", choices=("socat", "ser2net"), default="socat")
    ap.add_argument("--machines", type=int, default=16)
    ap.add_argument("--kib", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=7)
    a = ap.parse_args()
    os.environ["MUB_BIN_DIR"] = os.environ["MUB_NATIVE_BIN_DIR"] = str(Path(a.bin_dir).resolve())
    tool = str(harness.bin_dir() / "mubtool")

    folder = tempfile.mkdtemp(prefix="tcp-upgrade-bench-")
    image = random.Random(1).randbytes(a.kib * 1024)
    blocks = (len(image) + 127) // 128
    padded = image + b"\xff" * (blocks * 128 - len(image))
    package = Path(folder) / "bench.mub"
    package.write_bytes(harness.package_file(MODEL, HARDWARE, NEW_SOFTWARE, image))

    machines = []
    socat = a.server == "socat"
    net, option = ("tcp", "--tcp") if socat else ("rfc2217", "--rfc2217")
    try:
        for i in range(a.machines):
            machines.append(Machine(folder, "m%d" % i, socat))
        if not socat:
            ser2net = harness.Ser2net(folder, "ser2net", [m.pair.host for m in machines])
            for i, m in enumerate(machines):
                m.server = Ser2netPort(ser2net, i, m.pair.host)
        first = machines[0]
        commands = {
            "pty": (["--tty", str(first.pair.host)], [first]),
            "tcp": ([option, first.server.address()], [first]),
            "all": ([arg for m in machines for arg in (option, m.server.address())], machines),
        }
        order = list(commands)
        phase = {name: [] for name in order}
        wall = {name: [] for name in order}
        print("image %d bytes, %d blocks at %d baud: block phase on the wire %.3f s"
              % (len(image), blocks, BAUD, wire_s(blocks)))
        for n in range(a.rounds):
            turned = order[n % len(order):] + order[:n % len(order)]
            for name in turned:
                endpoints, served = commands[name]
                took, phases = upgrade(tool, str(package), endpoints, served, padded, folder)
                wall[name].append(took)
                phase[name].append(max(phases))
            print(("round %d (%s): block phase pty %.3f s, NET %.3f s (NET / pty %.4f), "
                   "slowest of %d %.3f s (/ NET %.4f); command NET %.3f s, %d at once %.3f s "
                   "(/ NET %.4f)").replace("NET", net)
                  % (n + 1, " ".join(turned).replace("tcp", net), phase["pty"][-1],
                     phase["tcp"][-1], phase["tcp"][-1] / phase["pty"][-1], a.machines,
                     phase["all"][-1], phase["all"][-1] / phase["tcp"][-1], wall["tcp"][-1],
                     a.machines, wall["all"][-1], wall["all"][-1] / wall["tcp"][-1]))
    finally:
        for m in machines:
            m.stop()
    med = {name: statistics.median(phase[name]) for name in phase}
    med_wall = {name: statistics.median(wall[name]) for name in wall}
    print(("medians of %d rounds: block phase pty %.3f s, NET %.3f s, slowest of %d over NET "
           "%.3f s; command pty %.3f s, NET %.3f s, %d at once %.3f s").replace("NET", net)
          % (a.rounds, med["pty"], med["tcp"], a.machines, med["all"], med_wall["pty"],
             med_wall["tcp"], a.machines, med_wall["all"]))
    print(("  block phase NET / pty: %.4f (aim: within %s); NET / wire %.4f, pty / wire %.4f")
          .replace("NET", net)
          % (med["tcp"] / med["pty"], "2 %" if socat else "3 %", med["tcp"] / wire_s(blocks),
             med["pty"] / wire_s(blocks)))
    print("  %d machines over %s at once / 1: slowest block phase %.4f (aim: at most 1.05), "
          "whole command %.4f" % (a.machines, net, med["all"] / med["tcp"],
                                  med_wall["all"] / med_wall["tcp"]))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""How close an upgrade comes to the line's speed, and what waiting for a
machine costs the processor: the real program under Wine, driven through
its window, against the emulated machine (the stand-in BridgeMini.dll for
USB, machine_emulator on a pseudo-terminal pair for COM).

    bench/upgrade_bench.py --bin-dir build/windows/bin [--kib 256] [--seconds 10]
                           [--only transfer|idle] [--modes USB,COM]

Transfer: an image of --kib KiB at 115200 baud (cfg.ini BaudRate=115200;
the stand-in takes the speed from the mode bytes, machine_emulator from its
`baud` setting). The time is set against the wire time of what the
protocol must move, 133 bytes out and 1 byte back per 128-byte block at 10
bits a byte; the machine's trace shows where the rest of each block goes,
and a second USB run with the window minimised shows what drawing the
progress bar and its label for every block costs.

Idle: --seconds of polling for a machine that is not attached (USB: the
bridge answers "no device" at once; COM: the configured port and COM1 to
COM4 open and never answer), measured as processor seconds of the tool's
process and of the prefix's wineserver against wall time.

Prints figures and asserts nothing; a run that fails says so. Needs the
native build's machine_emulator for COM (build/native/bin, or
MUB_NATIVE_BIN_DIR).
"""
import argparse
import os
import random
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

CAPTION = "Velquor点钞机升级工具v1.0"
UPGRADE, STOP = "升级(F8)", "停止"
MODEL, HARDWARE, SOFTWARE = "VQ-2000点钞机", "HW1.2", "1.10"
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.1"}

BAUD = 115200
BITS_PER_BYTE = 10
BLOCK = 128
FRAME_OUT, REPLY_BACK = 133, 1
MACHINE_PORT, SILENT_PORTS = 21, (22, 1, 2, 3, 4)
ELAPSED = re.compile(r"耗时:([0-9.]+)秒")
NO_DEVICE = "未检测到USB设备，请插上USB线或拔出USB线重新插入，然后打开机器电源。"
CONNECTING = "联机中..."


class Session:
    """The tool in a fresh work folder with a package and cfg.ini, the
    machine behind the link, a driver on the window; ends it all on exit."""

    def __init__(self, name, mode, image, machine, configured, baud=BAUD, **station):
        self.work = harness.make_work_folder("bench-" + name, exe="mubflash.exe", files=[
            ("cfg.ini", harness.cfg_ini(port=configured, baud=str(baud))),
            ("firmware.mub", harness.package_file(MODEL, HARDWARE, SOFTWARE, image))])
        self.station = harness.Station(self.work, mode, machine=machine, **station)
        self.program = harness.Program(self.work / "mubflash.exe", cwd=self.work,
                                       log=self.work / "program.log")
        self.driver = harness.Driver(transcript=self.work / "driver.log")

    def __enter__(self):
        self.driver.find(CAPTION)
        harness.load_package(self.driver, self.work / "firmware.mub")
        return self

    def start_upgrade(self):
        self.driver.click(1029)
        self.driver.wait_text(1029, STOP, 10000)

    def __exit__(self, *exc):
        d = self.driver
        try:
            if d.box_within(100):
                d.answer("ok", check=False)
            if d.text(1029, check=False) == STOP and d.enabled(1029, check=False) is True:
                d.click(1029, check=False)
            d.menu(10004, check=False)
            d.wait_exit(15000, check=False)
        finally:
            d.quit()
            self.program.kill()
            self.program.close_log()
            self.station.stop()

    def wait_end(self, timeout_s):
        """The message area once 1029 is idle again; None (and the box's
        text printed) when a box came first."""
        d = self.driver
        deadline = time.monotonic() + timeout_s
        while d.text(1029) != UPGRADE and time.monotonic() < deadline:
            box = d.box_within(500)
            if box:
                print("  the run failed: box %r" % box[1])
                return None
        return d.text(1016)


def wire_seconds(blocks):
    return blocks * (FRAME_OUT + REPLY_BACK) * BITS_PER_BYTE / BAUD


def trace_lines(path):
    """(ms, the rest of the line) of a machine trace."""
    for line in Path(path).read_text(encoding="utf-8", errors="replace").splitlines():
        stamp, _, rest = line.partition(" ")
        try:
            yield float(stamp), rest
        except ValueError:
            continue


def bridge_split(path):
    """Per block from the stand-in's trace, in ms: the line time of the
    frame (the write returns once its last byte is on the line), the time
    from one ACK read to the next write's start, and from the write's
    return to the ACK read's return; and the reads that timed out."""
    line_ms = FRAME_OUT * BITS_PER_BYTE * 1000.0 / BAUD
    before, after, empty = [], [], 0
    last_ack = last_write = None
    for t, rest in trace_lines(path):
        if rest.startswith("WriteData n=%d " % FRAME_OUT):
            if last_ack is not None:
                before.append(t - line_ms - last_ack)
            last_write = t
        elif rest.startswith("ReadData n=1 ") and last_write is not None:
            if "got=1 [06]" in rest:
                after.append(t - last_write)
                last_ack, last_write = t, None
            elif "got=0" in rest:
                empty += 1
    return line_ms, before, after, empty


def command_split(path):
    """Per block from machine_emulator's trace, in ms: from a frame's first
    byte in to its ACK out (the modelled line time of the frame and of the
    ACK), and from the ACK out to the next frame's first byte in (the tool:
    seeing the ACK through its port's listening thread, its poll, its next
    send)."""
    machine, tool = [], []
    frame_start = ack = None
    for t, rest in trace_lines(path):
        if rest.startswith("in "):
            if ack is not None:
                tool.append(t - ack)
                ack = None
            if frame_start is None:
                frame_start = t
        elif rest.strip() == "out 06" and frame_start is not None:
            machine.append(t - frame_start)
            ack, frame_start = t, None
        elif rest.startswith("out"):
            frame_start = None
    return machine, tool


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else float("nan")


def transfer(mode, kib, minimised):
    image = bytes(random.Random(kib).randrange(256) for _ in range(kib * 1024))
    blocks = -(-len(image) // BLOCK)
    machine = dict(MACHINE, baud=BAUD, trace_out="trace.txt")
    configured = "USB" if mode == "USB" else "COM%d" % MACHINE_PORT
    print("%s transfer, %d KiB (%d blocks) at %d baud, window %s:"
          % (mode, kib, blocks, BAUD, "minimised" if minimised else "shown"))
    name = "%s-transfer%s" % (mode.lower(), "-minimised" if minimised else "")
    with Session(name, mode, image, machine, configured, port=MACHINE_PORT) as s:
        s.start_upgrade()
        if minimised:
            s.driver.minimize()
        log = s.wait_end(30 + 20 * wire_seconds(blocks))
        if minimised:
            s.driver.restore()
        if log is None:
            return
        summary = s.station.summary()
        tool = ELAPSED.search(log)
        wire = wire_seconds(blocks)
        print("  wire time of the protocol's bytes  %8.3f s" % wire)
        if summary and summary.get("result") == "completed":
            machine_s = summary["elapsed_ms"] / 1000.0
            print("  machine's elapsed (0x5E to end)    %8.3f s   %.2f x the wire time"
                  % (machine_s, machine_s / wire))
            print("  naks %d, timeouts %d, frames %d" % (summary["naks"], summary["timeouts"],
                                                        summary["frames"]))
        else:
            print("  machine's summary: %r" % (summary,))
        if tool:
            tool_s = float(tool.group(1))
            print("  tool's own 耗时 (C to end)          %8.3f s   %.2f x the wire time"
                  % (tool_s, tool_s / wire))
            print("  per block: %.2f ms against %.2f ms on the wire"
                  % (1000 * tool_s / blocks, 1000 * wire / blocks))
        trace = s.work / "trace.txt"
        if mode == "USB":
            line_ms, before, after, empty = bridge_split(trace)
            print("  per block (medians), from the bridge's trace: frame on the line %.2f ms,"
                  " ACK read to next write %.2f ms, write to ACK read %.2f ms; %d reads timed out"
                  % (line_ms, median(before), median(after), empty))
        else:
            machine_ms, tool_ms = command_split(trace)
            print("  per block (medians), from the machine's trace: frame in to ACK out %.2f ms"
                  " (line model), ACK out to next frame in %.2f ms (the tool)"
                  % (median(machine_ms), median(tool_ms)))


def processor_seconds(pid):
    """User and system time of a process (all its threads), in seconds."""
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wine_processes(prefix, name):
    """Linux pids of the prefix's processes whose command line holds name."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ")
        except OSError:
            continue
        if ("WINEPREFIX=%s" % prefix).encode() in environ and name.encode() in cmdline:
            found.append(int(entry.name))
    return found


def share_of_a_core(pids, seconds):
    before = {p: processor_seconds(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return {p: (processor_seconds(p) - before[p]) / wall for p in pids}


def idle(mode, seconds):
    print("%s, polling %g s for a machine that is not attached:" % (mode, seconds))
    if mode == "USB":
        args = (dict(MACHINE, unplugged=1), "USB")
        station, waiting = {}, NO_DEVICE
    else:
        args = (None, "COM%d" % SILENT_PORTS[0])
        station, waiting = {"silent": SILENT_PORTS}, CONNECTING
    with Session("%s-idle" % mode.lower(), mode, b"\x00" * 1024, *args, **station) as s:
        prefix = harness.wine_prefix()
        tool = wine_processes(prefix, "mubflash.exe")
        server = wine_processes(prefix, "wineserver")
        for what in ("window idle, no run", "polling"):
            if what == "polling":
                s.start_upgrade()
                s.driver.wait_text(1016, waiting, 10000)
            shares = share_of_a_core(tool + server, seconds)
            tool_share = sum(shares[p] for p in tool)
            server_share = sum(shares[p] for p in server)
            print("  %-20s tool %5.1f%%, wineserver %5.1f%%, together %5.1f%% of one core"
                  % (what, 100 * tool_share, 100 * server_share, 100 * (tool_share + server_share)))
        if s.driver.text(1029) != STOP or s.driver.box_within(100):
            print("  (the polling had ended before the measurement did)")


def link_delay():
    """The real length of the program's shortest wait, from link_delay_bench."""
    exe = harness.bin_dir() / "link_delay_bench.exe"
    if not exe.exists():
        return
    r = subprocess.run([str(harness.WINE_RUN), str(exe), "300"], capture_output=True,
                               text=True, timeout=120)
    for line in r.stdout.splitlines():
        if "LinkDelay(   10 us)" in line or line.startswith("high-resolution"):
            print("  " + line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", default=os.environ.get("MUB_BIN_DIR"))
    parser.add_argument("--kib", type=int, default=256)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--only", choices=("transfer", "idle"))
    parser.add_argument("--modes", default="USB,COM")
    args = parser.parse_args()
    if not args.bin_dir:
        sys.exit("upgrade_bench: pass --bin-dir DIR or set MUB_BIN_DIR")
    os.environ["MUB_BIN_DIR"] = str(Path(args.bin_dir).resolve())
    modes = [m.strip().upper() for m in args.modes.split(",") if m.strip()]
    if args.only != "idle":
        print("The program's shortest wait (the 10 µs waits between link steps):")
        link_delay()
        for mode in modes:
            for minimised in ((False, True) if mode == "USB" else (False,)):
                transfer(mode, args.kib, minimised)
    if args.only != "transfer":
        for mode in modes:
            idle(mode, args.seconds)


if __name__ == "__main__":
    main()

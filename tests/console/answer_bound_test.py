#!/usr/bin/python3
"""The drift sweep at the answer bound in real time: `mubtool upgrade`
natively against machine_emulator processes on socat pseudo-terminal
pairs, over the tty (--tty) and through the tests' own network serial
server (tests/e2e/tcp_faults.py hold, --tcp), which holds and packs the
machine's replies 0, 16, 50 or 200 ms and keeps or drops Nagle's rule.

    MUB_BIN_DIR=build/native/bin answer_bound_test.py

A frame's answer cannot be there before the frame and the answer byte have
crossed the line: 134 byte times at the rate, less 3 %, from the moment
the frame began to go out. Each machine of a run puts one stray answer
byte (ACK, NAK, CAN, EOT) a given time after the first byte of a frame
reached it, in place of its answer to that frame or beside it, or answers
every frame that much later itself; all the machines of one line and rate
are upgraded side by side in one run of the tool. Besides the invariant (a
plain ok only over the package's image, a completion recorded if and only
if the machine completed an update):

- a stray in place of an answer that reaches the tool before the bound
  leaves no plain ok. Real time only ever adds delay to what the machine
  meant (the emulator hears the frame after the tool wrote it, and every
  hop from it to the tool is later, never sooner), so a stray meant to be
  there MARGIN_S before the bound is judged so, unless the emulator's
  trace shows that its process sent it later than that; one nearer the
  bound is counted apart;
- a stray beside the machine's answer to a frame before the last leaves no
  plain ok: one answer byte too many can always be seen;
- every answer of the machine's own, delayed, is a plain ok.

A stray in place of a missing answer after the bound is that answer for
all the tool can tell; a plain ok over a wrong image from it is counted as
what no host can tell.

The default grid is coarse, so that it runs in about a minute. With
MUB_BOUND_SWEEP=full it is the virtual sweep's (tests/link/sweep_test.cpp):
every 0.25 ms from 0.5 to 1.2 times a frame's time on the line, the four
answer bytes, both placements, frames 1, 3 and 5, on every line at 115200,
9600 and 4800; MUB_BOUND_SWEEP_LINES and MUB_BOUND_SWEEP_RATES (lists
separated by commas, e.g. "tty,tcp hold 50" and "9600") narrow it.
"""
import collections
import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import types
import unittest
from pathlib import Path

import harness
import line_rows

MODEL, HARDWARE = "VQ-EMU", "1.0"
BLOCK = 128
IMAGE = bytes((i * 7 + i // 256) & 0xFF for i in range(4 * BLOCK + 40))
WRITTEN = IMAGE + b"\xff" * (-len(IMAGE) % BLOCK)
FRAMES = len(WRITTEN) // BLOCK
FRAME_BYTES = 133
ACK, NAK, CAN, EOT = 0x06, 0x15, 0x18, 0x04
NAMES = {ACK: "ACK", NAK: "NAK", CAN: "CAN", EOT: "EOT"}
FULL = os.environ.get("MUB_BOUND_SWEEP") == "full"
# How much sooner than the bound a stray must be meant to arrive to be
# judged as before it: on a quiet machine 3 ms (the full grid wants one);
# the default grid runs beside every other suite of the test command, where
# a loaded machine has handed a byte over 7 ms late.
MARGIN_S = 0.003 if FULL else 0.015
# Machines upgraded side by side in one run of the tool.
BATCH = 24
WATCHDOG_S = 120
# The tool's wait for a block's answer.
ANSWER_WAIT_S = 1.0

# The lines: the machine's own tty, and the server in front of it,
# holding replies so many ms, keeping Nagle's rule or not.
LINES = ["tty"] + ["tcp hold %d%s" % (ms, nagle) for ms in (0, 16, 50, 200)
                   for nagle in ("", " nagle")]
# The coarse grid's lines and rates: the tty at each rate; every server at
# 9600, where the span between the old bound (7/8 of a frame) and the
# physical one is 14 ms wide, and the hold at once at 115200.
COARSE = [("tty", 115200), ("tty", 9600), ("tty", 4800)] + \
         [(line, 9600) for line in LINES[1:]] + [("tcp hold 0", 115200)]


def byte_s(rate):
    return 10.0 / rate


def frame_s(rate):
    return FRAME_BYTES * byte_s(rate)


def bound_s(rate):
    """The earliest a frame's answer can come after the frame began to go
    out."""
    return (FRAME_BYTES + 1) * byte_s(rate) * 0.97


def hold_s(line):
    words = line.split()
    return int(words[2]) / 1000.0 if words[0] == "tcp" else 0.0


Case = collections.namedtuple("Case", "kind frame byte offset_s")
# kind: "instead" or "beside" (a stray byte offset_s after the frame's
# first byte arrived), or "delayed" (every answer offset_s after the frame
# was heard).


def cases(line, rate):
    wire = frame_s(rate)
    if FULL:
        offsets = []
        step = 0.00025
        at = 0.5 * wire
        while at <= 1.2 * wire:
            offsets.append(at)
            at += step
        strays = [Case(kind, frame, b, o) for frame in (1, 3, 5) for b in (ACK, NAK, CAN, EOT)
                  for kind in ("instead", "beside") for o in offsets]
        delays = [i * 0.00025 for i in range(int(0.2 * wire / 0.00025) + 1)]
        delays += [delays[-1] + 0.005 * i for i in range(1, 400)]
    else:
        # Far before the bound; twice between the bound of 7/8 of a frame
        # that the tool once had and the physical one, at 9600 7.6 ms and
        # more before the latter; just after the frame's own answer; and
        # after that.
        offsets = [f * wire for f in (0.5, 0.88, 0.9, 1.0, 1.15)]
        strays = [Case("instead", 3, b, o) for b in (ACK, NAK) for o in offsets]
        strays += [Case("instead", 3, b, 0.9 * wire) for b in (CAN, EOT)]
        strays += [Case("beside", 3, ACK, o) for o in (0.9 * wire, 1.15 * wire)]
        strays += [Case("beside", 3, NAK, 0.9 * wire)]
        delays = [0.0, 0.1 * wire, 0.3]
    # The machine's own answer must be there before the tool's wait for it
    # ends: a second from the end of the frame's send, which over a network
    # line ends at once; the server's hold on top.
    network = line != "tty"
    longest = ANSWER_WAIT_S - ((FRAME_BYTES + 1) * byte_s(rate) if network else byte_s(rate)) \
        - hold_s(line) - 0.02
    return strays + [Case("delayed", 0, 0, d) for d in delays if d <= longest]


def described(case):
    if case.kind == "delayed":
        return "every answer %.2f ms late" % (case.offset_s * 1000)
    return "%s %s the answer to frame %d, %.2f ms after its first byte" % (
        NAMES[case.byte], "in place of" if case.kind == "instead" else "beside", case.frame,
        case.offset_s * 1000)


def settings(case):
    s = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.00"}
    us = int(round(case.offset_s * 1e6))
    if case.kind == "delayed":
        s["answer_delay_us"] = us
    else:
        s.update({"stray_offset_at": case.frame, "stray_offset_us": us,
                  "stray_byte": "0x%02X" % case.byte,
                  "stray_offset_instead": 1 if case.kind == "instead" else 0})
    return s


class Tally:
    def __init__(self):
        self.runs = 0
        self.results = collections.Counter()
        self.violations = []
        self.early = self.early_taken = self.near = self.unknowable = self.machine_late = 0

    def add(self, other):
        self.runs += other.runs
        self.results.update(other.results)
        self.violations += other.violations
        for k in ("early", "early_taken", "near", "unknowable", "machine_late"):
            setattr(self, k, getattr(self, k) + getattr(other, k))

    def report(self, name):
        print("%s: %d runs (%s), %d violations" % (
            name, self.runs, ", ".join("%d %s" % (n, r) for r, n in sorted(self.results.items())),
            len(self.violations)))
        print("  %d strays in place of an answer meant before the bound, %d of them taken for "
              "the answer; %d meant within %.0f ms of it; %d that the machine's process sent "
              "too late to judge" % (self.early, self.early_taken, self.near, MARGIN_S * 1000,
                                     self.machine_late))
        print("  %d runs that no host can tell: a stray in place of a missing answer after the "
              "bound" % self.unknowable, flush=True)
        for v in self.violations[:10]:
            print("  " + v)


def machine_gap_s(trace, case):
    """From the emulator's trace (lines "MS in|out HEX"): how long after
    it read the first bytes of the frame the stray meets it wrote the
    stray, which the machine meant to be case.offset_s and a byte time but
    which its process may have made later; None where the trace does not
    tell. The tool's stamp came before that read, its reading after that
    write."""
    got, sent = [], []
    for text in trace.read_text().splitlines() if trace.exists() else []:
        words = text.split(" ")
        if len(words) < 3 or words[1] not in ("in", "out"):
            continue
        at = float(words[0]) / 1000
        data = bytes.fromhex("".join(words[2:]))
        (got if words[1] == "in" else sent).append((at, data))
    stream = b"".join(data for _, data in got)
    times = [at for at, data in got for _ in data]
    # Frames follow one another, 133 bytes each, from the first one on,
    # resends included, as the machine counts them.
    first = stream.find(bytes([1, 1, 0xFE]))
    start = first + (case.frame - 1) * FRAME_BYTES
    if first < 0 or start >= len(stream):
        return None
    heard = times[start]
    for at, data in sent:
        if at >= heard and case.byte in data:
            return at - heard
    return None


def judge(case, line, rate, record, image, tally, machine_gap=None):
    """The rules broken by one machine's run, or an empty list; counts the
    run."""
    result = record.get("result", "no record")
    tally.runs += 1
    tally.results[result] += 1
    plain = result == "ok"
    wrong = []
    if (image is not None) != (result in ("ok", "unconfirmed")):
        wrong.append("%s, the machine %s" % (
            result, "completed an update" if image is not None else "completed none"))
    if case.kind == "delayed":
        if not plain or image != WRITTEN:
            wrong.append("the machine's own answers and %s" % result)
        return wrong
    # The frame's first byte reaches the machine a byte time after it
    # began to go out, the stray the tool's side a byte time after it went,
    # the server's hold on top.
    meant = 2 * byte_s(rate) + case.offset_s + hold_s(line)
    if case.kind == "instead" and machine_gap is not None and \
            meant <= bound_s(rate) - MARGIN_S < machine_gap + hold_s(line):
        tally.machine_late += 1
    if machine_gap is not None:
        meant = max(meant, machine_gap + hold_s(line))
    if case.kind == "instead":
        if meant <= bound_s(rate) - MARGIN_S:
            tally.early += 1
            if plain:
                tally.early_taken += 1
                wrong.append("a stray meant before the bound taken for the answer")
            return wrong
        if meant < bound_s(rate):
            tally.near += 1
        if plain and image != WRITTEN:
            tally.unknowable += 1
            return wrong
    elif case.frame < FRAMES and plain:
        wrong.append("a stray beside the machine's answer left no doubt")
    if plain and image != WRITTEN and not wrong:
        wrong.append("a plain ok over a wrong image")
    return wrong


class AnswerBound(unittest.TestCase):
    def test_every_stray_before_the_bound_is_caught(self):
        folder = Path(tempfile.mkdtemp(prefix="mubtool-bound-"))
        self.addCleanup(shutil.rmtree, folder, True)
        package = folder / "bound.mub"
        package.write_bytes(harness.package_file(MODEL, HARDWARE, "1.01", IMAGE))
        grid = [(line, rate) for line in LINES for rate in (115200, 9600, 4800)] if FULL \
            else COARSE
        lines = os.environ.get("MUB_BOUND_SWEEP_LINES")
        rates = os.environ.get("MUB_BOUND_SWEEP_RATES")
        if lines:
            grid = [g for g in grid if g[0] in lines.split(",")]
        if rates:
            grid = [g for g in grid if str(g[1]) in rates.split(",")]
        total = Tally()
        started = time.monotonic()
        for line, rate in grid:
            tally = Tally()
            every = cases(line, rate)
            for at in range(0, len(every), BATCH):
                self.run_batch(folder, package, line, rate, every[at:at + BATCH], tally)
            tally.report("real-time sweep at the bound over %s at %d" % (line, rate))
            total.add(tally)
        total.report("real-time sweep at the bound, in all (%.0f s)" % (time.monotonic() - started))
        self.assertEqual(total.violations, [])

    def run_batch(self, folder, package, line, rate, batch, tally):
        """One run of the tool over every machine of the batch, each on
        the line in front of its own tty."""
        with contextlib.ExitStack() as stack:
            # What line_rows.server_for takes for a test: the servers end
            # with the batch.
            batch_scope = types.SimpleNamespace(addCleanup=stack.callback)
            machines, ports = [], []
            for n, case in enumerate(batch):
                trace = folder / ("m%d.trace" % n)
                m = line_rows.Machine(folder, "m%d" % n,
                                      dict(settings(case), baud=rate, trace_out=trace))
                m.trace = trace
                stack.callback(m.stop)
                m.forget()
                machines.append(m)
                if line == "tty":
                    ports.append(["--tty", str(m.host)])
                else:
                    ports.append(["--tcp", line_rows.server_for(batch_scope, line, m.host)])
            args = [str(harness.bin_dir() / "mubtool"), "upgrade", str(package), "--json",
                    "--baud", str(rate)]
            for words in ports:
                args += words
            p = subprocess.run(args, capture_output=True, timeout=WATCHDOG_S, cwd=folder)
            records = {}
            for text in p.stdout.decode("utf-8").splitlines():
                record = json.loads(text)
                if "port" in record:
                    records[record["port"]] = record
            for case, m, words in zip(batch, machines, ports):
                record = records.get(words[1] if line == "tty" else "tcp:" + words[1], {})
                gap = machine_gap_s(m.trace, case) if case.kind == "instead" else None
                for wrong in judge(case, line, rate, record, m.received(), tally, gap):
                    tally.violations.append("%s over %s at %d: %s" % (
                        described(case), line, rate, wrong))


if __name__ == "__main__":
    unittest.main()

"""Rows of `mubtool upgrade` on each line the machine may be on: a serial
line (a tty natively, a COM port under Wine) and a network serial server in
front of one, each row a machine (machine_emulator's settings) and what
must come of the upgrade. The natively run half is
tests/console/line_rows_test.py, the half under Wine
tests/e2e/test_mubtool_lines.py; each gives a bench (below) and runs ROWS.

The rows hold what the tool may take for an answer: never a byte sooner
than the frame and its answer can have crossed the line at the rate given
(--baud, over a network line the rate its server's port runs at), never a
late answer to one question for the answer to the next, and every search
ends. An upgrade is a plain ok only over the package's image.

A line of a row is one of
    serial              the machine's own serial line
    tcp                 a network serial server in front of it that sends at
                        once (socat with nodelay, harness.TcpServer)
    tcp hold MS         one that holds and packs the machine's bytes MS (or
                        LO-HI) milliseconds (tcp_faults.py hold)
    tcp hold MS nagle   the same, keeping Nagle's rule on its socket
    tcp close-after N   one that ends each connection once N of the tool's
                        bytes have gone through (tcp_faults.py close-after)

A bench has: serial(machine) -> the tool's words for a Machine's (below)
own line; package(path) -> the package's name as the tool takes it;
command(args) -> the command line that runs the tool with args (its
process the tool's own: killed, the tool ends); folder, where the tool
runs and the machines' files go.

The rows whose stray comes a millisecond or so inside the bound want a
quiet machine: beside other suites a loaded machine hands a byte over later
than that, and the tool then cannot tell the stray from an answer. A run
with --alone takes just those, one with --beside the others (ctest runs
the two apart, the first alone); without either a run takes every row.
"""
import collections
import json
import subprocess
import sys
import time

import harness
import tcp_faults

BAUD = 115200
MACHINE = {"baud": BAUD, "model": "VQ-EMU", "hardware_version": "1.0",
           "software_version": "1.00"}
BLOCKS = 20
IMAGE = bytes((i * 13 + i // 128) & 0xFF for i in range(BLOCKS * 128 - 40))
WRITTEN = IMAGE + b"\xff" * 40
# A run's bound as a watchdog only: a run that has not ended by then never
# would.
WATCHDOG_S = 60

ACK, NAK, CAN, EOT = "0x06", "0x15", "0x18", "0x04"
# What a row's machine may hold when the record says it is in doubt.
ANY = "any"

Row = collections.namedtuple("Row", "name lines machine options result reasons rc holds "
                                    "updates runs quiet")

def row(name, lines, machine, result, reasons, rc, holds, options=(), updates=1, runs=2,
        quiet=False):
    """A row: lines it runs on; the machine's settings over MACHINE; what
    the record must say (result, reason among reasons) with the exit code;
    what the machine must hold after each run ("package": the package's
    image, None: no completed update, ANY: whatever it completed); how many
    updates it ended in each run; runs a line; whether it wants a quiet
    machine."""
    return Row(name, tuple(lines), dict(MACHINE, **machine), tuple(options), result,
               frozenset(reasons), rc, holds, updates, runs, quiet)


EVERY_LINE = ("serial", "tcp")
ROWS = [
    # The machine keeps block 5 and acknowledges it twice and drops frame 6
    # without a word: the second ACK comes about as long after frame 6
    # began to go out as it follows the first, sooner than frame 6 and its
    # answer take on the line (134 bytes, 11.6 ms at 115200, less 3 %:
    # 11.3 ms), even 10.5 ms behind. It is no answer to frame 6: whether
    # the machine then lacks block 6 or holds it, the completion is in
    # doubt, never a plain ok.
    # Over a network server the bytes' delays vary by a millisecond or so,
    # which a stray a millisecond inside the bound does not survive: those
    # are the serial line's, and the network line has the one 2 ms behind.
    row("a second ACK 10 ms behind the first, the next frame dropped", ("serial",),
        {"double_ack_at": 5, "double_ack_gap_us": 10000, "silent_at": 6},
        "unconfirmed", {"unconfirmed"}, 1, ANY, runs=4, quiet=True),
    row("a second ACK 10.5 ms behind the first, the next frame dropped", ("serial",),
        {"double_ack_at": 5, "double_ack_gap_us": 10500, "silent_at": 6},
        "unconfirmed", {"unconfirmed"}, 1, ANY, runs=4, quiet=True),
    row("a second ACK 2 ms behind the first, the next frame dropped", EVERY_LINE,
        {"double_ack_at": 5, "double_ack_gap_us": 2000, "silent_at": 6},
        "unconfirmed", {"unconfirmed"}, 1, ANY, runs=3),
    # An ACK as frame 5 begins to arrive, in place of the answer to a
    # frame the machine drops: no answer at all can come that soon. (One
    # as late as the machine's own answer, stray_instead_at, is what no
    # host can tell: docs/fault-matrix.md.)
    row("an ACK while the frame comes in, the frame dropped", EVERY_LINE,
        {"stray_during_at": 5, "stray_byte": ACK, "silent_at": 5},
        "unconfirmed", {"unconfirmed"}, 1, ANY, runs=3),
    # A server that holds and packs the machine's replies, or keeps Nagle's
    # rule: every answer comes late, none is taken for the next question.
    row("a server that holds replies 22-35 ms", ["tcp hold 22-35"], {},
        "ok", {"ok"}, 0, "package"),
    row("a server that holds replies 200 ms", ["tcp hold 200"], {},
        "ok", {"ok"}, 0, "package"),
    row("a server that keeps Nagle's rule", ["tcp hold 0 nagle", "tcp hold 30 nagle"], {},
        "ok", {"ok"}, 0, "package"),
    # A server that ends each connection within the tag echo: the probe
    # (one byte) and two of the echo's four go through. The search ends
    # within its bound as one that found nobody, its port at fault.
    row("a server that ends each connection during the tag echo", ["tcp close-after 3"], {},
        "failed", {"not_found", "port_error", "link_lost"}, 1, None, updates=0, runs=1),
    # A loader that answers the end of image, as XMODEM receivers do: one
    # ACK or NAK no sooner than the end and its answer take on the line is
    # its answer to it; anything more, or a CAN or an EOT, leaves the
    # completion in doubt.
    row("one ACK after the end of image", EVERY_LINE, {"end_answer": ACK},
        "ok", {"ok"}, 0, "package"),
    row("one ACK after the end of image, with runs to spare", EVERY_LINE, {"end_answer": ACK},
        "ok", {"ok"}, 0, "package", options=["--retry", "2"], runs=1),
    row("one NAK 10 ms after the end of image", EVERY_LINE,
        {"end_answer": NAK, "end_answer_gap_us": 10000}, "ok", {"ok"}, 0, "package", runs=1),
    row("two ACKs after the end of image", EVERY_LINE,
        {"end_answer": ACK, "end_answer_count": 2}, "unconfirmed", {"unconfirmed"}, 1, "package"),
    row("two ACKs 10 ms apart after the end of image", EVERY_LINE,
        {"end_answer": ACK, "end_answer_count": 2, "end_answer_gap_us": 10000},
        "unconfirmed", {"unconfirmed"}, 1, "package", runs=1),
    row("a CAN after the end of image", EVERY_LINE, {"end_answer": CAN},
        "unconfirmed", {"unconfirmed"}, 1, "package", runs=1),
    row("an EOT after the end of image", EVERY_LINE, {"end_answer": EOT},
        "unconfirmed", {"unconfirmed"}, 1, "package", runs=1),
]


class Machine:
    """machine_emulator on one end of a socat pair in folder, host the
    other end; forget() drops the image of its last completed update,
    received() is that image (None: none since), updates() how many
    updates it has ended."""

    def __init__(self, folder, name, settings):
        self.out = folder / (name + ".bin")
        self.log = folder / (name + ".log")
        self.pair = harness.SerialPair(folder, name)
        self.host = self.pair.host
        config = folder / (name + ".cfg")
        config.write_text(harness.machine_config(dict(settings, image_out=self.out)),
                          encoding="utf-8")
        self.emulator = harness.MachineEmulator(config, self.pair.machine, self.log)

    def forget(self):
        self.out.unlink(missing_ok=True)

    def received(self):
        return self.out.read_bytes() if self.out.exists() else None

    def updates(self):
        # The emulator writes a summary line on standard error for each
        # update it ended.
        return self.log.read_text(encoding="utf-8").count('{"result":')

    def stop(self):
        self.emulator.stop()
        self.pair.stop()


def server_for(test, line, host):
    """The network serial server of a tcp line in front of the tty host;
    its address. Stopped when the test ends."""
    words = line.split()
    if words == ["tcp"]:
        server = harness.TcpServer(host.parent, host.name, host)
        test.addCleanup(server.stop)
        return server.address
    mode, count = words[1], words[2]
    server = tcp_faults.FaultServer(mode, int(count) if mode == "close-after" else count,
                                    relay=str(host), nagle=words[3:] == ["nagle"]).start()
    test.addCleanup(server.stop)
    return "127.0.0.1:%d" % server.port


def take_rows():
    """The rows of this run: --alone or --beside (see above), taken off the
    command line, or every row."""
    for option, quiet in (("--alone", True), ("--beside", False)):
        if option in sys.argv:
            sys.argv.remove(option)
            return [r for r in ROWS if r.quiet == quiet]
    return ROWS


def run_rows(test, bench, rows):
    """Runs each row on each of its lines, its runs one after another, a
    subtest per line; prints a line per row and line: how many of its runs
    came out as the row says, how long they took, and what came out."""
    package = bench.folder / "lines.mub"
    package.write_bytes(harness.package_file(MACHINE["model"], MACHINE["hardware_version"],
                                             "1.01", IMAGE))
    for r in rows:
        for line in r.lines:
            with test.subTest(r.name, line=line):
                name = "m%d" % (ROWS.index(r) * 10 + r.lines.index(line))
                machine = Machine(bench.folder, name, r.machine)
                test.addCleanup(machine.stop)
                where = (bench.serial(machine) if line == "serial"
                         else ["--tcp", server_for(test, line, machine.host)])
                args = ["upgrade", bench.package(package), "--json", "--baud", str(BAUD),
                        *r.options, *where]
                failures, outcomes = [], collections.Counter()
                started = time.monotonic()
                for n in range(r.runs):
                    seen, wrong = run_once(r, bench, machine, args)
                    outcomes[seen["outcome"]] += 1
                    if wrong:
                        failures.append("run %d: %s (%s)" % (
                            n + 1, "; ".join(wrong), json.dumps(seen, ensure_ascii=False)))
                print("%s [%s]: %d of %d as the row says in %.1f s (%s)" % (
                    r.name, line, r.runs - len(failures), r.runs, time.monotonic() - started,
                    ", ".join("%s x%d" % o for o in sorted(outcomes.items()))), flush=True)
                test.assertEqual(failures, [])


def run_once(r, bench, machine, args):
    """One run of row r: what came out, and what of it went against the
    row."""
    before = machine.updates()
    machine.forget()
    p = subprocess.Popen(bench.command(args), cwd=bench.folder, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        out, _ = p.communicate(timeout=WATCHDOG_S)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return {"outcome": "no end"}, ["did not end within %d s" % WATCHDOG_S]
    rc = p.returncode
    records = [json.loads(line) for line in out.decode("utf-8").splitlines()][:-1]
    if not records:
        return {"outcome": "no record"}, ["no record (exit %d): %s" % (rc, out)]
    last = records[-1]
    image = machine.received()
    held = ("package" if image == WRITTEN else None if image is None else
            "%d of %d bytes" % (len(image), len(WRITTEN)))
    seen = {"outcome": "%s/%s, exit %d, image %s" % (last["result"], last["reason"], rc, held),
            "records": len(records), "updates": machine.updates() - before,
            "identity": [last["model"], last["hardwareVersion"], last["softwareVersion"]]}
    wrong = []
    # Whatever the row: a plain ok only over the package's image.
    if last["result"] == "ok" and image != WRITTEN:
        wrong.append("a plain ok over %s" % held)
    if [rc, last["result"]] != [r.rc, r.result] or last["reason"] not in r.reasons:
        wrong.append("%s/%s, exit %d" % (last["result"], last["reason"], rc))
    if r.holds != ANY and held != r.holds:
        wrong.append("the machine holds %s" % held)
    if seen["updates"] != r.updates:
        wrong.append("%d updates" % seen["updates"])
    if r.result == "ok" and seen["identity"] != [MACHINE["model"], MACHINE["hardware_version"],
                                                 MACHINE["software_version"]]:
        wrong.append("identity read as %s" % seen["identity"])
    return seen, wrong

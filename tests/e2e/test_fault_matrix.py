"""The fault matrix: for each phase of an upgrade and each fault that can
happen in it, what the real program under Wine shows afterwards (the
message area, the box, the four controls of a run, the count), whether the
machine kept the image, and an upgrade right after it that must succeed
from the start. One table, one driver, both link modes: the stand-in
BridgeMini.dll (USB) and machine_emulator behind a socat pseudo-terminal
mapped as a COM port.

Per mode the rows are dealt out to a few groups (`--rows K/N`: every N-th
row from the K-th on), which ctest runs side by side, each in a Wine session
of its own. In a group one program runs through all of its rows, so that
nothing a failure leaves behind can carry over into the next upgrade
unnoticed; the rows in which the window is closed start it again. The
machine is swapped for each row and for each recovery
(harness.Station.swap). Without --rows a mode runs all of its rows.

The table is also the documentation: `test_fault_matrix.py --markdown`
prints docs/fault-matrix.md, and a test fails when the committed file says
anything else.
"""
import random
import sys
import time
from collections import namedtuple

import harness
from harness import (ANSWER_LOST, CAPTION, CHECKSUM_ERROR, COM_CONNECTING, DETECT, DEVICE_LOST,
                     DEVICE_LOST_BOX, CONNECTED, ECHO_FAILED, OK, OPEN, PROBE_SEND_FAILED, QUERY_FAILED,
                     QUERY_FAILED_BOX, RESENDING, SCAN_TIMED_OUT, SEND_FAILED, STARTING, STOPPED,
                     TIMED_OUT, TOO_LARGE, TOO_LARGE_OR_CHECKSUM, UPGRADE, USB_NO_DEVICE,
                     completed_log)

DOC = harness.ROOT / "docs" / "fault-matrix.md"

MACHINE_PORT = 21
BAUD = "115200"
VK_F8 = 0x77

# The package and a machine it fits without a question. Five frames: four
# whole blocks and 88 bytes, the last block filled up with 0xFF; the bar
# shows 35% while the third (the middle one) is out.
MODEL, HARDWARE, SOFTWARE = "VQ-2000点钞机", "HW1.2", "1.10"
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.1", "baud": BAUD}
IMAGE = bytes(random.Random(11).randrange(256) for _ in range(600))
WRITTEN = IMAGE + b"\xff" * 40
MIDDLE_BLOCK_OUT = "35%"
# What a machine keeps that is not the package's image, by its name in the
# table: the third block kept once more when its acknowledgement was lost.
BLOCK_3_TWICE = "block 3 twice"
OTHER_IMAGES = {BLOCK_3_TWICE: WRITTEN[:3 * 128] + WRITTEN[2 * 128:]}
# The machine completes an image that may or may not be the package's: the
# tool took an answer for the wrong frame and cannot tell which blocks the
# machine kept, which its warning says.
EITHER_IMAGE = "the image or another"
ACK_BYTE, NAK_BYTE = "0x06", "0x15"

# The controls of a run afterwards: (caption or shown text, enabled).
IDLE = {1022: (OPEN, True), 1024: (BAUD, True), 1027: (DETECT, True), 1029: (UPGRADE, True)}

BOTH, USB, COM = ("USB", "COM"), ("USB",), ("COM",)
FOUND = "检测到USB设备，正在联机...\r\n"


class Done:
    """A completed upgrade's message area, with this many resends, and the
    warning when an answer was lost."""

    def __init__(self, resends=0, answer_lost=False):
        self.resends = resends
        self.answer_lost = answer_lost

    def matches(self, log):
        return completed_log(self.resends, self.answer_lost).match(log) is not None

    def __repr__(self):
        return "completed, %d resend line(s)%s" % (
            self.resends, ", answer lost" if self.answer_lost else "")


# An operator's action once a control's whole text is this: "stop" presses 1029
# (showing 停止), "f8" presses F8 (1029 is disabled once the transfer
# starts), "close" closes the window.
Act = namedtuple("Act", "what control text")

# modes; phase; fault; the machine's settings over MACHINE; the message area
# afterwards (a text, or Done); the box (None: none); the operator's action;
# the whole text that the message area must show on the way; whether the machine
# keeps the image (None: when the upgrade completed; a name of OTHER_IMAGES:
# that instead); how the line differs
# ("port gone": over COM the machine's port number is not there); a note.
Row = namedtuple("Row", "modes phase fault machine log box act during kept line note")


def row(modes, phase, fault, machine, log, box=None, act=None, during=None, kept=None, line=None,
        note=""):
    return Row(modes, phase, fault, machine, log, box, act, during, kept, line, note)


SILENT_LINE = "over COM the line stays open: the machine unplugged is a silent one"

ROWS = [
    # Polling: the bridge until it reports the machine; over COM the ports.
    row(USB, "polling", "unplug and replug", {"unplugged": 1, "replug_after_ms": 1500}, Done(),
        during=USB_NO_DEVICE),
    row(USB, "polling", "the operator's stop", {"unplugged": 1}, STOPPED,
        act=Act("stop", 1016, USB_NO_DEVICE)),
    row(USB, "polling", "the window closed", {"unplugged": 1}, None,
        act=Act("close", 1016, USB_NO_DEVICE)),
    row(COM, "polling", "unplug (the port is gone)", {}, SCAN_TIMED_OUT, SCAN_TIMED_OUT,
        line="port gone", note="no port opens: the scan ends after its 510 attempts"),
    # Probing: 0x7F until the tag comes.
    row(BOTH, "probing", "wrong tag", {"wrong_probe_answers": 3}, Done()),
    row(USB, "probing", "unplug and replug", {"unplug_on": "probe", "replug_after_ms": 1000}, Done(),
        during=PROBE_SEND_FAILED),
    row(COM, "probing", "unplug and replug", {"unplug_on": "probe", "replug_after_ms": 1000}, Done(),
        note=SILENT_LINE + "; the probes go on until it is back"),
    row(USB, "probing", "silence", {"silent": 1}, STOPPED,
        act=Act("stop", 1016, FOUND),
        note="probes without end and without a box until the operator stops"),
    row(COM, "probing", "silence", {"silent": 1}, STOPPED, act=Act("stop", 1016, COM_CONNECTING),
        note="probes the port, then scans the others, until the operator stops"),
    row(USB, "probing", "the window closed", {"silent": 1}, None,
        act=Act("close", 1016, FOUND)),
    row(COM, "probing", "the window closed", {"silent": 1}, None,
        act=Act("close", 1016, COM_CONNECTING)),
    # The tag sent back, ten tries.
    row(BOTH, "tag echo", "wrong tag", {"wrong_echo_answers": 10}, ECHO_FAILED, ECHO_FAILED),
    row(BOTH, "tag echo", "corrupted frame", {"short_echo_answers": 10}, ECHO_FAILED, ECHO_FAILED,
        note="three bytes of the tag"),
    row(BOTH, "tag echo", "time-out", {"silent_answers": "echo:3"}, Done()),
    row(BOTH, "tag echo", "silence", {"silent_answers": "echo:10"}, ECHO_FAILED, ECHO_FAILED),
    row(USB, "tag echo", "unplug and replug", {"unplug_on": "echo", "replug_after_ms": 1000}, Done(),
        during=SEND_FAILED),
    row(COM, "tag echo", "unplug and replug", {"unplug_on": "echo", "replug_after_ms": 1000},
        ECHO_FAILED, ECHO_FAILED, note=SILENT_LINE + "; the ten echoes fail before it is back"),
    # The three queries, four tries each.
    row(BOTH, "query M", "corrupted frame", {"corrupt_answers": "M:4"}, QUERY_FAILED, QUERY_FAILED_BOX,
        note="checksum wrong"),
    row(BOTH, "query M", "time-out", {"silent_answers": "M:3"}, Done()),
    row(BOTH, "query P", "corrupted frame", {"corrupt_answers": "P:3", "corrupt_kind": "length"}, Done(),
        note="length byte one too many, three times"),
    row(BOTH, "query P", "silence", {"silent_answers": "P:4"}, QUERY_FAILED, QUERY_FAILED_BOX),
    row(BOTH, "query F", "corrupted frame", {"corrupt_answers": "F:4", "corrupt_kind": "short"},
        QUERY_FAILED, QUERY_FAILED_BOX, note="last byte missing"),
    row(USB, "query F", "unplug and replug", {"unplug_on": "F", "replug_after_ms": 1000}, Done(),
        during=SEND_FAILED),
    row(COM, "query F", "unplug and replug", {"unplug_on": "F", "replug_after_ms": 1000},
        QUERY_FAILED, QUERY_FAILED_BOX, note=SILENT_LINE + "; the four queries fail before it is back"),
    # 0x5E and the loader's questions about the package.
    row(USB, "start and identity questions", "unplug", {"unplug_on": "start"}, DEVICE_LOST, DEVICE_LOST_BOX,
        note="at 0x5E"),
    row(USB, "start and identity questions", "unplug", {"unplug_on": "answer"}, DEVICE_LOST,
        DEVICE_LOST_BOX, note="at the program's first answer"),
    row(COM, "start and identity questions", "unplug", {"unplug_on": "start"}, TIMED_OUT, TIMED_OUT,
        note=SILENT_LINE + "; the wait for \"C\" ends, then four blocks go unanswered"),
    # The machine's identity on a line that is never quiet.
    row(COM, "query M", "noise from the start", {"noise_every_us": 7000, "noise_from_start": 1},
        QUERY_FAILED, QUERY_FAILED_BOX,
        note="a stray byte every 7 ms from power-on: each answer frame comes back with noise in it "
        "and fails its check; the receive ends when the longest frame could have crossed the line"),
    # The wait for "C", 2000 ms.
    row(BOTH, "wait for \"C\"", "questions without end", {"repeat_questions_every_ms": 500},
        TIMED_OUT, TIMED_OUT,
        note="\"M\", \"P\", \"F\" again and again, never \"C\": after 16 questions the wait ends and "
        "the blocks go to a loader that is still asking"),
    row(BOTH, "wait for \"C\"", "silence", {"withhold_block_request": 1}, Done(),
        note="the blocks begin when the wait is over, and the machine takes them"),
    row(BOTH, "wait for \"C\"", "the operator's stop", {"withhold_block_request": 1}, STOPPED,
        act=Act("f8", 1016, CONNECTED + STARTING), note="F8; the stop ends the wait"),
    row(BOTH, "wait for \"C\"", "the window closed", {"withhold_block_request": 1}, None,
        act=Act("close", 1016, CONNECTED + STARTING)),
    # The blocks: the first, the third of five, the fifth.
    row(BOTH, "early block", "NAK", {"nak_at": 1}, Done()),
    row(BOTH, "early block", "time-out", {"silent_at": 1}, Done(1, answer_lost=True)),
    row(BOTH, "early block", "CAN", {"can_at": 1}, TOO_LARGE, TOO_LARGE_OR_CHECKSUM),
    row(BOTH, "middle block", "NAK", {"nak_at": "3,4,5,6"}, TIMED_OUT, TIMED_OUT, note="four in a row"),
    row(BOTH, "middle block", "corrupted frame", {"stray_instead_at": 3}, Done(1, answer_lost=True),
        note="a stray byte instead of the answer"),
    row(BOTH, "middle block", "garbled acknowledgement", {"garble_ack_at": 3},
        Done(1, answer_lost=True), kept=BLOCK_3_TWICE,
        note="the machine keeps the block and the tool hears no ACK: the block goes again, "
        "and the machine keeps it again"),
    row(BOTH, "middle block", "a second ACK, then a NAK", {"double_ack_at": 2, "nak_at": 3},
        Done(answer_lost=True), kept=EITHER_IMAGE,
        note="frame 2 acknowledged twice, 2 ms apart: the second ACK comes while frame 3 is still "
        "on the line, and the answers that follow are one frame late"),
    row(COM, "middle block", "a second ACK, then no answer", {"double_ack_at": 2, "silent_at": 3},
        Done(answer_lost=True), kept=EITHER_IMAGE,
        note="over USB the bridge hands the write back only once the frame is on the line: a second "
        "ACK in that time cannot be told from an answer (see below)"),
    row(BOTH, "middle block", "a stray NAK before the ACK", {"stray_at": 3, "stray_byte": NAK_BYTE},
        Done(answer_lost=True), kept=EITHER_IMAGE,
        note="the block goes again, and the machine keeps it again"),
    row(BOTH, "middle block", "a stray ACK before the NAK",
        {"stray_at": 3, "stray_byte": ACK_BYTE, "nak_at": 3}, Done(answer_lost=True),
        kept=EITHER_IMAGE),
    row(COM, "middle block", "a stray ACK while the frame is on the line, no answer",
        {"stray_during_at": 3, "stray_byte": ACK_BYTE, "silent_at": 3}, Done(answer_lost=True),
        kept=EITHER_IMAGE, note="the ACK comes sooner than the frame can have reached the machine"),
    row(BOTH, "middle block", "EOT", {"eot_at": 3}, CHECKSUM_ERROR, TOO_LARGE_OR_CHECKSUM),
    row(BOTH, "middle block", "silence", {"fall_silent_at": 3}, TIMED_OUT, TIMED_OUT),
    row(BOTH, "middle block", "silence on a noisy line", {"fall_silent_at": 3, "noise_every_us": 3000},
        TIMED_OUT, TIMED_OUT, note="a stray byte every 3 ms: each wait counts once towards the "
        "eleven failures in all"),
    row(USB, "middle block", "unplug", {"unplug_at": 3}, DEVICE_LOST, DEVICE_LOST_BOX),
    row(COM, "middle block", "unplug", {"unplug_at": 3}, TIMED_OUT, TIMED_OUT, note=SILENT_LINE),
    row(BOTH, "middle block", "the operator's stop", {"fall_silent_at": 3}, STOPPED,
        act=Act("f8", 1021, MIDDLE_BLOCK_OUT), note="F8 while the block waits for its answer"),
    row(BOTH, "middle block", "the window closed", {"fall_silent_at": 3}, None,
        act=Act("close", 1021, MIDDLE_BLOCK_OUT)),
    row(BOTH, "last block", "NAK", {"nak_at": 5}, Done()),
    row(BOTH, "last block", "time-out", {"silent_at": 5}, Done(1, answer_lost=True)),
    row(BOTH, "last block", "CAN", {"flash_capacity": 512}, TOO_LARGE, TOO_LARGE_OR_CHECKSUM,
        note="the flash holds four blocks"),
    row(BOTH, "last block", "EOT", {"eot_at": 5}, CHECKSUM_ERROR, TOO_LARGE_OR_CHECKSUM),
    row(BOTH, "last block", "an extra ACK before the NAK",
        {"stray_at": 5, "stray_byte": ACK_BYTE, "nak_at": 5}, Done(answer_lost=True),
        kept=EITHER_IMAGE,
        note="the end of image follows the extra ACK; the machine's NAK comes after it, in the half "
        "second before the beep, in which the tool listens"),
    # 04 00 00 00, which nothing answers.
    row(USB, "end of image", "unplug", {"unplug_on": "end"}, DEVICE_LOST, DEVICE_LOST_BOX,
        note="the bridge cannot send the end: no success"),
    row(COM, "end of image", "unplug", {"unplug_on": "end"}, Done(), kept=False,
        note=SILENT_LINE + " and takes the end; no answer to it is awaited, so the upgrade counts "
        "while the machine never got the end"),
]


def rows_of(mode):
    return [r for r in ROWS if mode in r.modes]


# (K, N) of --rows K/N: the group of a mode's rows that this run takes.
GROUP = (1, 1)


def group_of(rows):
    k, n = GROUP
    return rows[k - 1::n]


def how(r):
    """How a row's fault is made, in words for the table."""
    parts = ["`%s=%s`" % (k, v) for k, v in r.machine.items()]
    if r.line == "port gone":
        parts.append("the port's mapping removed")
    if r.act:
        where = "the message area reads %s" % shown(r.act.text) if r.act.control == 1016 else \
            "the bar reads %s" % r.act.text
        parts.append({"stop": "1029 pressed", "f8": "F8 pressed",
                      "close": "the window closed"}[r.act.what] + " once " + where)
    return "; ".join(parts) or "–"


def shown(text):
    return "“%s”" % text.replace("\r\n", "⏎")


def outcome_log(r):
    if r.act and r.act.what == "close":
        return "the process ends with code 0; cfg.ini keeps baud rate, package path, port and count"
    if isinstance(r.log, Done):
        text = "completed" + (", %d× %s" % (r.log.resends, shown(RESENDING)) if r.log.resends else "")
        text += ", then %s" % shown(ANSWER_LOST) if r.log.answer_lost else ""
    else:
        text = shown(r.log)
    return text + ("; on the way %s" % shown(r.during) if r.during else "")


def kept(r):
    """What the machine keeps after the row: the image (True), nothing
    (False), or a name of OTHER_IMAGES."""
    if r.kept is not None:
        return r.kept
    return isinstance(r.log, Done)


# The wire bytes that the earliest answer is reckoned from: a block frame
# and its one answer byte; the end of image and its answer.
BLOCK_AND_ANSWER_BYTES = 133 + 1
END_AND_ANSWER_BYTES = 4 + 1


def earliest_answers(wire_bytes):
    """The earliest answer after that many bytes of 10 bits, less 3 %, at
    115200 and at 9600 baud, in words for the table."""
    return " and ".join("%.2f ms at %d baud" % (wire_bytes * 10 / rate * 1000 * 0.97, rate)
                        for rate in (115200, 9600))


def markdown():
    out = [
        "# Fault matrix",
        "",
        "What the tool does when an upgrade meets a fault, phase by phase, in both link modes. "
        "Each row is run end to end by `tests/e2e/test_fault_matrix.py` (ctest `e2e_fault_matrix_*`): "
        "the real program under Wine, driven through its window, against the emulated machine "
        "(`tools/emulator`): behind the stand-in `BridgeMini.dll` for USB, and behind a COM port "
        "(`machine_emulator` on a pseudo-terminal) for COM. This file is printed by "
        "`test_fault_matrix.py --markdown`; the test fails when it differs from the table, and "
        "every row below passes in CI.",
        "",
        "Set-up: a package of 600 bytes (five block frames), a machine it fits without a question, "
        "115200 baud, a count of 7. Each mode's rows are dealt out to a few groups that run side by side; "
        "in each group one program runs through its rows; the rows that close the window start it "
        "again and open the package again.",
        "",
        "After every row:",
        "",
        "- **controls**: %s, unless the window was closed;" % ", ".join(
            "%d %s" % (c, "“%s” enabled" % t) for c, (t, _) in IDLE.items()),
        "- **count**: one more only where the row completed;",
        "- **image**: the machine keeps the image (byte for byte) only where the row says so, "
        "what the row names where it keeps something else, and no partial image otherwise;",
        "- **recovery**: a fresh machine, and an upgrade that completes at once with the exact image "
        "and one more on the count, in the same program (after a restart where the window was closed).",
        "",
        "Boxes are error boxes with the window's caption as title and one OK button.",
        "",
        "| mode | phase | fault | how it is made | message area afterwards | box | count | image kept | note |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for mode in BOTH:
        for r in rows_of(mode):
            closed = r.act and r.act.what == "close"
            cells = [mode, r.phase, r.fault, how(r), outcome_log(r),
                     shown(r.box) if r.box else "none",
                     "+1" if isinstance(r.log, Done) and not closed else "unchanged",
                     "no" if closed or not kept(r) else "yes" if kept(r) is True else kept(r),
                     r.note]
            out.append("| %s |" % " | ".join(c.replace("|", "\\|") for c in cells))
    out += [
        "",
        "Cells left out, and why:",
        "",
        "- CAN, EOT and NAK answer block frames only; the wrong tag belongs to the probe and the echo; "
        "a corrupted frame is an answer frame of a query, a short echo, or a stray byte where a block's "
        "answer belongs.",
        "- The end of image awaits no answer, so silence after it changes nothing, and neither does "
        "the loader's one answer to it; other answers after it leave the completion unconfirmed "
        "(see “The bounds an answer is held to” below). A stop or a close cannot fall between the "
        "last acknowledgement and the end, and a stop after the end is ignored.",
        "- Over COM the emulator's unplug leaves the pseudo-terminal open, so a lost machine there is a "
        "silent one, and the rows say so; a port that is gone altogether is the polling row.",
        "- Stops and closes during the echo and the queries: those phases last a few milliseconds "
        "each; a stop there takes the same path as in probing.",
        "- A line error reported by the port: Wine's serial driver reports none on a pseudo-terminal; "
        "the native tests report one while the last block waits (completed, with the warning).",
        "",
        "## The bounds an answer is held to",
        "",
        "- **The earliest answer to a block frame** is the wire time of the frame and its one answer "
        "byte (133 + 1 = 134 bytes, 10 bits a byte) at the line's rate, less 3 %% for the clocks of "
        "the two ends (a serial link beyond ±3 %% does not work at all), from a stamp taken before "
        "the frame's first byte goes to the line: %s. An answer byte that comes before it is not "
        "that frame's answer, and leaves the completion unconfirmed. Over a network serial server "
        "(`mubtool --tcp`) the line's rate is that of the server's port, which `--baud` gives "
        "(over RFC 2217, `--rfc2217`, the tool sets the port to it and refuses a server that "
        "confirms another); the "
        "network only adds delay, so the bound holds there as on a tty. A run whose first answers "
        "all come before it has been given a rate below the line's: it ends unconfirmed, reason "
        "`line_rate`." % earliest_answers(BLOCK_AND_ANSWER_BYTES),
        "- **The end of image** awaits no answer. Exactly one ACK or NAK after it, arriving no "
        "sooner than the end's own wire time and its answer (4 + 1 = 5 bytes, 10 bits a byte, at "
        "the line's rate, less 3 %%: %s), with no other answer byte after the end, is the loader's "
        "answer to it and changes nothing. Two or more answer bytes, a CAN or an EOT after the "
        "end, or one that comes before that moment, leave the completion unconfirmed."
        % earliest_answers(END_AND_ANSWER_BYTES),
        "- **A line error that comes with bytes** (a framing error always does; over RFC 2217 the "
        "server's framing, parity and overrun errors are taken to) is noise on the line, "
        "not a lost device: the bytes beside it are suspect and count as a spoilt answer (the frame "
        "goes again, and the completion is unconfirmed where they could have been the answer), and "
        "the upgrade goes on within its limits. Only a line error on a quiet line, and a break, mean "
        "that the device is lost. The search does not leave the port for such noise.",
        "- **Over a network line** a link lost during the handshake (the server ends the connection "
        "during the tag echo or the queries) counts against the search's bound like any other "
        "failed attempt, so that every search ends.",
        "",
        "## What no host can tell",
        "",
        "An answer names no frame. The tool counts every answer byte against the frames it sent "
        "(one answer to each frame, and none before the earliest answer above) and says "
        "the warning “%s” for every byte beyond that; these cases remain that look on the line "
        "exactly like a right upgrade:" % ANSWER_LOST.replace("\r\n", ""),
        "",
        "- A stray answer byte that comes after the earliest answer, in place of the machine's "
        "missing answer (a frame that the machine left out or whose answer was spoilt): it comes "
        "when the machine's own could have, and is taken for it. A stray ACK leaves the machine "
        "without the block (or, after a lost ACK, with one twice) under a plain “升级完成！”; a "
        "stray CAN or EOT ends the upgrade as the machine's refusal would. Over USB a stray ACK is "
        "such a byte any time while the bridge's write holds the frame, since the bridge hands the "
        "write back only once the frame is on the line. The drift sweep "
        "(`tests/link/sweep_test.cpp`) counts them apart: 43 of 1960 runs over USB, 35 of 3920 over "
        "COM.",
        "- A NAK in place of a lost ACK, of a block that the machine kept: the tool sends the block "
        "again, and the machine keeps it again: it holds the block twice under a plain “升级完成！”. "
        "Nothing on the line tells such a NAK from the machine's refusal of the block.",
        "- A machine that misses or ignores the end of image: nothing answers it, so the tool counts "
        "the upgrade (the COM row of the end of image above).",
        "",
    ]
    return "\n".join(out)


class FaultMatrix(harness.E2ETestCase):
    maxDiff = None

    def test_doc_is_the_table(self):
        self.assertEqual(DOC.read_text(encoding="utf-8") if DOC.exists() else "", markdown(),
                         "docs/fault-matrix.md differs from the table: "
                         "run tests/e2e/test_fault_matrix.py --markdown > docs/fault-matrix.md")

    def test_usb(self):
        self.run_mode("USB")

    def test_com(self):
        self.run_mode("COM")

    def run_mode(self, mode):
        tool = harness.ModeTool(self, mode, (MODEL, HARDWARE, SOFTWARE, IMAGE), MACHINE, BAUD,
                                MACHINE_PORT)
        for r in group_of(rows_of(mode)):
            failed = True
            with self.subTest(row="%s / %s / %s" % (mode, r.phase, r.fault)):
                try:
                    self.run_row(tool, r)
                    failed = False
                except BaseException:
                    self._report(shot="failure-%s-%d.png" % (mode, ROWS.index(r)))
                    raise
            if failed:
                tool.restart()

    def run_row(self, tool, r):
        d, station = tool.d, tool.station
        station.swap(dict(MACHINE, **r.machine))
        if r.line == "port gone":
            station.remove_port()
        try:
            self.start_upgrade(d)
            # Whole texts: the last run's message area stays until the new
            # run writes its first.
            if r.during:
                d.wait_text(1016, r.during, 15000)
            if r.act:
                d.wait_text(r.act.control, r.act.text, 15000)
                if r.act.what == "close":
                    return self.closed(tool)
                if r.act.what == "stop":
                    d.click(1029)
                else:
                    d.key(VK_F8)
            boxes = self.run_out(d)
        finally:
            if r.line == "port gone":
                station.restore_port()
        log = self.settled(d, r.log)
        image = self.image(station)
        if kept(r) == EITHER_IMAGE and image is not None:
            image = EITHER_IMAGE
        seen = {"log": r.log if isinstance(r.log, Done) and r.log.matches(log) else log,
                "boxes": boxes, "controls": self.controls(d), "count": d.text(1026),
                "image": image}
        if isinstance(r.log, Done):
            tool.count += 1
        expected = {"log": r.log, "boxes": [(CAPTION, r.box, OK, r.log)] if r.box else [],
                    "controls": IDLE, "count": str(tool.count),
                    "image": {True: "exact", False: None}.get(kept(r), kept(r))}
        self.assertEqual(seen, expected, "row %s" % (r,))
        self.assertEqual(d.focus(), 1029)
        self.assert_idle(d)
        self.recover(tool)

    def run_out(self, d, timeout_s=40):
        """Until the run has ended: the boxes on the way as (title, text,
        buttons, message area while it showed), each answered."""
        boxes = []
        deadline = time.monotonic() + timeout_s
        while True:
            box = d.box_within(200)
            if box:
                buttons = [t for _, t in d.msg_buttons()]
                boxes.append(box + (buttons, d.text(1016)))
                d.answer("ok")
                continue
            if d.text(1029) == UPGRADE:
                break
            self.assertLess(time.monotonic(), deadline, "the run did not end: %r" % d.text(1016))
        # A stopped run unwinds after its controls came back.
        box = d.box_within(300)
        if box:
            boxes.append(box + ([t for _, t in d.msg_buttons()], d.text(1016)))
            d.answer("ok")
        return boxes

    def settled(self, d, expected, timeout_s=10):
        """The message area once it shows what is expected, or after
        timeout_s: a stopped run may still add its lines."""
        deadline = time.monotonic() + timeout_s
        while True:
            log = d.text(1016)
            done = expected.matches(log) if isinstance(expected, Done) else log == expected
            if done or time.monotonic() > deadline:
                return log
            d.sleep(100)

    @staticmethod
    def image(station):
        """What the machine kept: "exact", None, a name of OTHER_IMAGES, or
        how many bytes else."""
        got = station.received()
        if got == WRITTEN:
            return "exact"
        named = [name for name, image in OTHER_IMAGES.items() if got == image]
        return None if got is None else named[0] if named else "%d bytes" % len(got)

    @staticmethod
    def controls(d):
        return {c: (d.combo(c).text if c == 1024 else d.text(c), d.enabled(c)) for c in IDLE}

    def closed(self, tool):
        """The window closed during the run: the process ends at once with
        code 0 and keeps the settings; a new one starts and recovers."""
        d = tool.d
        d.close()
        self.assertEqual(d.wait_exit(15000), 0)
        self.assertEqual(tool.program.wait(30), 0)
        stored = harness.read_cfg_ini(tool.work)
        self.assertEqual(
            (stored["Port"], stored["BaudRate"], stored["Count"], stored["FilePath"].lower()),
            (tool.port, BAUD, str(tool.count),
             harness.windows_path(tool.work / "firmware.mub").lower()))
        self.assertIsNone(tool.station.received())
        d.quit()
        tool.station.swap(MACHINE)
        tool.start()
        self.recover(tool)

    def recover(self, tool):
        """The next upgrade, on a machine that works, succeeds from the start."""
        d, station = tool.d, tool.station
        station.swap(MACHINE)
        self.start_upgrade(d)
        boxes = self.run_out(d)
        log = self.settled(d, Done())
        tool.count += 1
        self.assertEqual(boxes, [], "recovery")
        self.assertRegex(log, completed_log(0), "recovery")
        self.assertEqual(d.text(1026), str(tool.count), "recovery")
        self.assertEqual(station.received(), WRITTEN, "recovery")
        self.assertEqual(station.summary()["result"], "completed", "recovery")
        self.assert_idle(d)


if __name__ == "__main__":
    if "--markdown" in sys.argv:
        sys.stdout.write(markdown())
        sys.exit(0)
    GROUP = harness.take_rows_option() or GROUP
    harness.main()

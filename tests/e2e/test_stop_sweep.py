"""The stop sweep, end to end: a sample of the moments at which an operator
can stop an upgrade, in the real program under Wine, in both link modes (the
stand-in BridgeMini.dll for USB, machine_emulator behind a socat
pseudo-terminal mapped as a COM port for COM).

The upgrade is a small one with a question on the way, answered 是: the
machine's software version equal to the package's, or newer than it (the
package is the older one). Each row of the table stops it at one moment, by
the means an operator has there: button 1029 while connecting and while a
question box is open, F8 where 1029 is disabled (the wait for "C" and the
block phase) and in the half second after "升级完成！", or the window
closed. After every row one invariant holds, checked through the window and
the machine:

- the message area says "升级完成！" and the count rises by one if and only
  if the machine completed an update of the package's image padded with
  0xFF (Station.received(), Station.summary());
- otherwise the message area holds exactly "升级被停止！" and nothing after
  it, the count stands, the link is closed (USB: the stand-in's last call is
  MA101_DisconnectBridge; COM: no process but socat holds the port's
  pseudo-terminal), the machine's update, if one began, is left unfinished
  (its summary: abandoned, or answers refused for a stop amid the loader's
  questions; never completed), and the window is idle: 1029
  reads "升级(F8)" enabled, 1027 "型号检测" enabled, 1022 and 1024 enabled,
  bar 1020 and label 1021 hidden, focus on 1029;
- a stop inside a question box outlives the answer: after 是 or 否 neither
  the decline text nor a transfer follows;
- F8 after "升级完成！" changes nothing: the upgrade stands, also when it is
  pressed during the last beep and served only after the run has ended
  (the tool's beep holds its thread here as Windows' does, MUB_BEEP_HOLDS);
- a window closed midway ends the process with code 0, and cfg.ini's count
  says whether the machine completed.

Every row that leaves the program running is followed by a normal upgrade
in the same program, which must complete, so that nothing a stop leaves
behind carries over. One program per run of rows; only a closed window
starts a new one. The machine is swapped for every row and every recovery
(harness.Station.swap), as in the fault matrix.

The rows that press F8 after "升级完成！" must have the machine to
themselves: the press has to come inside the second that the tool holds
there, and beside other suites it can come after it, when it starts a new
upgrade as it must. `--alone` runs just those rows of a mode; `--rows K/N`
deals out the others to N groups (every N-th from the K-th on) that ctest
runs side by side with the other suites, each in a Wine session of its own.
Without either a mode runs all of its rows.
"""
import json
import os
import random
import sys
import time
from collections import namedtuple
from pathlib import Path

# Windows holds the thread that beeps for the beep's length; Wine's beep
# returns at once unless the tool is asked to hold it.
os.environ["MUB_BEEP_HOLDS"] = "1"

import harness  # noqa: E402
from harness import (ASK_OLDER, ASK_SAME, CAPTION, COM_CONNECTING, CONNECTED, DETECT, OPEN, STARTING,
                     STOP, STOPPED, UPGRADE, USB_NO_DEVICE, YES_NO, completed_log)

MACHINE_PORT = 21
VK_F8, VK_MENU, VK_F4 = 0x77, 0x12, 0x73
DONE = "升级完成！"
FOUND = "检测到USB设备，正在联机...\r\n"

# A slow line, so that the block phase lasts a while: over USB the stand-in
# takes the tool's rate, over COM the emulator its own setting.
BAUD = "19200"
# An update that the tool left open ends this long after its last byte
# (above the tool's 2000 ms wait for "C"), so that a row need not wait the
# default five seconds for the machine's summary.
ABANDON_MS = 2500
TRACE = "trace.txt"
# How long after a stop (or the answer to a box that a stop came into) the
# window must still show nothing but the stop: longer than the wait for
# "C", the longest of a run.
QUIET_S = 2.2

# The package; the machines of the rows ask one of the two questions, the
# recovery's machine none ("1.1" is another text of the package's number).
MODEL, HARDWARE, SOFTWARE = "VQ-2000点钞机", "HW1.2", "1.10"
SAME, OLDER, FITTING = "1.10", "1.2", "1.1"
QUESTIONS = {SAME: ASK_SAME, OLDER: ASK_OLDER}
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": FITTING, "baud": BAUD}
# 24 frames, the last one filled up with 0xFF: some 1.7 s of blocks at 19200.
IMAGE = bytes(random.Random(29).randrange(256) for _ in range(23 * 128 + 40))
WRITTEN = IMAGE + b"\xff" * 88
FRAMES = len(WRITTEN) // 128

IDLE = {1022: (OPEN, True), 1024: (BAUD, True), 1027: (DETECT, True), 1029: (UPGRADE, True)}
BOTH, USB, COM = ("USB", "COM"), ("USB",), ("COM",)


def percent_shown(acknowledged):
    """The number of label 1021 while the frame after this many acknowledged
    blocks is out, as the tool computes it."""
    return int(acknowledged * 100.0 / (len(IMAGE) / 128 + 1))


def percent_at(fraction):
    """The label's number at this fraction of the frames."""
    return percent_shown(round(fraction * (FRAMES - 1)))


# Over USB the tool's window thread is inside the stand-in's write for most
# of a frame, and a reading of the label waits for it: the driver sees about
# every other label, and a stop lands a frame or two after it was pressed.
# So a moment of the block phase is "the label reads at least N%", and the
# last one leaves at least six frames before the end of image.
LAST_BLOCK_MOMENT = 0.7
assert FRAMES - 1 - round(LAST_BLOCK_MOMENT * (FRAMES - 1)) >= 6


# modes; the moment of the stop ("connecting", "question", "block request",
# "blocks", "completion"); by ("button", "f8", "close": the close box,
# "alt+f4"); the machine's software version (the question) or, while
# connecting, its settings; the answer to the box; what marks the moment
# (connecting, block request: the message area's whole text; blocks: the
# least number that label 1021 shows; completion: a text in the message area);
# how long after the mark the stop comes.
Row = namedtuple("Row", "modes moment by machine answer mark delay_ms")

ROWS = [
    Row(USB, "connecting", "button", {"unplugged": 1}, None, USB_NO_DEVICE, 0),
    Row(USB, "connecting", "button", {"silent": 1}, None, FOUND, 1500),
    Row(COM, "connecting", "button", {"silent": 1}, None, COM_CONNECTING, 0),
    Row(COM, "connecting", "button", {"silent": 1}, None, COM_CONNECTING, 1500),
    Row(BOTH, "question", "button", SAME, "no", None, 0),
    Row(BOTH, "question", "button", OLDER, "yes", None, 0),
    Row(BOTH, "question", "f8", SAME, "yes", None, 0),
    Row(BOTH, "question", "f8", OLDER, "no", None, 0),
    Row(BOTH, "block request", "f8", SAME, "yes", CONNECTED + STARTING, 0),
    Row(BOTH, "block request", "f8", OLDER, "yes", CONNECTED + STARTING, 1000),
    Row(BOTH, "blocks", "f8", SAME, "yes", percent_at(0.1), 0),
    Row(BOTH, "blocks", "f8", OLDER, "yes", percent_at(0.5), 0),
    Row(BOTH, "blocks", "f8", SAME, "yes", percent_at(LAST_BLOCK_MOMENT), 0),
    Row(USB, "completion", "f8", SAME, "yes", DONE, 0),
    Row(USB, "completion", "f8", OLDER, "yes", DONE, 200),
    Row(COM, "completion", "f8", OLDER, "yes", DONE, 0),
    Row(COM, "completion", "f8", SAME, "yes", DONE, 200),
    # In the last beep, half a second after the settle began: the press
    # waits and is served once the run is over.
    Row(USB, "completion", "f8", OLDER, "yes", DONE, 750),
    Row(COM, "completion", "f8", SAME, "yes", DONE, 750),
    # The closes last: each ends the program.
    Row(USB, "blocks", "close", OLDER, "yes", percent_at(0.4), 0),
    Row(COM, "blocks", "alt+f4", OLDER, "yes", percent_at(0.4), 0),
    Row(USB, "completion", "alt+f4", SAME, "yes", DONE, 100),
    Row(COM, "completion", "close", SAME, "yes", DONE, 100),
]


def rows_of(mode):
    return [r for r in ROWS if mode in r.modes]


def alone(r):
    """Whether the row presses F8 inside the second after "升级完成！"."""
    return r.moment == "completion" and r.by == "f8"


# What this run takes of a mode's rows: None for all of them, "alone" for
# the rows that need the machine to themselves, or (K, N) of --rows K/N for
# every N-th of the others from the K-th on.
SELECTION = None


def selected(rows):
    if SELECTION is None:
        return rows
    if SELECTION == "alone":
        return [r for r in rows if alone(r)]
    k, n = SELECTION
    return [r for r in rows if not alone(r)][k - 1::n]


def describe(r):
    if r.moment == "connecting":
        what = "connecting to %s, %s" % (
            ", ".join("%s=%s" % kv for kv in r.machine.items()),
            "%s %r" % ("%d ms after" % r.delay_ms if r.delay_ms else "once it reads",
                       r.mark if len(r.mark) < 16 else r.mark[:12] + "…"))
    else:
        question = "same version" if r.machine == SAME else "older package"
        what = "%s, %s" % (question, r.moment)
        if r.moment == "question":
            what += " then %s" % {"yes": "是", "no": "否"}[r.answer]
        elif r.moment == "blocks":
            what += " at %d%% or more" % r.mark
        if r.delay_ms and r.moment != "connecting":
            what += " +%d ms" % r.delay_ms
    return "%s by %s" % (what, r.by)


def wait_until(test, condition, what, timeout_s=10.0):
    deadline = time.monotonic() + timeout_s
    while not condition():
        test.assertLess(time.monotonic(), deadline, "no %s within %.0f s" % (what, timeout_s))
        time.sleep(0.05)


def port_holders(tty):
    """(pid, program) of the processes but socat that hold the terminal."""
    target = os.path.realpath(tty)
    out = []
    for pid, argv in harness.processes():
        if Path(argv[0]).name == "socat":
            continue
        folder = Path("/proc") / str(pid) / "fd"
        try:
            fds = os.listdir(folder)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(folder / fd) == target:
                    out.append((pid, argv[0]))
                    break
            except OSError:
                pass
    return out


class Tool(harness.ModeTool):
    """The program of one mode, its machine tracing the stand-in's calls."""

    def __init__(self, test, mode):
        super().__init__(test, mode, (MODEL, HARDWARE, SOFTWARE, IMAGE), MACHINE, BAUD,
                         MACHINE_PORT)

    def machine(self, **settings):
        m = super().machine(**settings)
        if self.mode == "USB":
            m["trace_out"] = TRACE
        return m

    def link_closed(self):
        """Why the link is not closed, or None."""
        if self.mode == "USB":
            path = self.work / TRACE
            calls = path.read_text(encoding="utf-8", errors="replace").splitlines() if path.exists() else []
            calls = [c for c in calls if c.strip()]
            if not calls or " DisconnectBridge " not in calls[-1] + " ":
                return "the stand-in's last call: %r" % (calls[-1] if calls else None)
            return None
        holders = port_holders(self.station.work / "machine.host")
        return "the port is held by %r" % holders if holders else None

    def summary(self, wait_s):
        """The machine's summary, waited for up to wait_s."""
        deadline = time.monotonic() + wait_s
        while True:
            try:
                s = self.station.summary()
            except json.JSONDecodeError:
                s = None  # being written
            if s is not None or time.monotonic() >= deadline:
                return s
            time.sleep(0.05)


class StopSweep(harness.E2ETestCase):
    maxDiff = None

    def test_usb(self):
        self.run_mode("USB")

    def test_com(self):
        self.run_mode("COM")

    def run_mode(self, mode):
        started = time.monotonic()
        rows = selected(rows_of(mode))
        self.assertTrue(rows, "no rows of %s in this run" % mode)
        tool = Tool(self, mode)
        times = []
        for n, r in enumerate(rows):
            failed = True
            began = time.monotonic()
            with self.subTest(row="%s / %s" % (mode, describe(r))):
                try:
                    self.run_row(tool, r)
                    failed = False
                except BaseException:
                    self._report(shot="failure-%s-%d.png" % (mode, n))
                    raise
            times.append((time.monotonic() - began, describe(r)))
            closed = r.by in ("close", "alt+f4")
            if failed or (closed and n + 1 < len(rows)):
                tool.restart()
        sys.stderr.write("\n%s: %.1f s in all\n%s\n" % (
            mode, time.monotonic() - started, "\n".join("  %5.1f s  %s" % t for t in times)))

    def run_row(self, tool, r):
        d, station = tool.d, tool.station
        if r.moment == "connecting":
            station.swap(tool.machine(**r.machine))
        else:
            station.swap(tool.machine(software_version=r.machine, abandon_after_ms=ABANDON_MS))
        self.start_upgrade(d)

        if r.moment == "connecting":
            d.wait_text(1016, r.mark, 15000)
            if r.delay_ms:
                d.sleep(r.delay_ms)
            self.assertEqual((d.text(1029), d.enabled(1029), d.enabled(1027)), (STOP, True, False))
            d.click(1029)
            # No wait of the connection lasts longer than a probe.
            self.stopped(tool, time.monotonic() + 0.5, update_began=False)
            return self.recover(tool)

        box = d.msgbox(20000)
        self.assertEqual(box, (CAPTION, QUESTIONS[r.machine]))
        self.assertEqual([t for _, t in d.msg_buttons()], YES_NO)
        if r.moment == "question":
            self.assertEqual((d.text(1029), d.enabled(1029), d.text(1016)), (STOP, True, CONNECTED))
            self.assertIsNotNone(tool.link_closed(), "the link is open while the box is")
            self.press(d, r.by)
            # The stop's clean-up runs while the box is still open.
            d.wait_text(1029, UPGRADE, 10000)
            self.assertEqual(d.text(1016), STOPPED)
            self.assertEqual([t for _, t in d.msg_buttons()], YES_NO, "the box still open")
            d.answer(r.answer)
            # Whatever the answer would have set going, the wait for "C"
            # included, would be over.
            self.stopped(tool, time.monotonic() + QUIET_S, update_began=False)
            return self.recover(tool)

        d.answer("yes")
        if r.by == "alt+f4":
            # Alt+F4 goes to the window in front.
            wait_until(self, lambda: d.foreground()[0], "tool in front")
        if r.moment == "block request":
            d.wait_text(1016, r.mark, 15000)
        elif r.moment == "blocks":
            self.wait_percent(d, r.mark)
        else:
            d.wait_contains(1016, r.mark, 30000)
        if r.delay_ms:
            d.sleep(r.delay_ms)
        if r.by in ("close", "alt+f4"):
            return self.closed(tool, r, completed=r.moment == "completion")
        if r.moment == "block request":
            # Only F8 stops now: the button reads 停止 and is disabled.
            self.assertEqual((d.text(1029), d.enabled(1029)), (STOP, False))
        d.key(VK_F8)
        if r.moment == "completion":
            return self.stood(tool)
        self.stopped(tool, time.monotonic() + QUIET_S, update_began=True)
        return self.recover(tool)

    def wait_percent(self, d, least, timeout_s=20):
        """Until label 1021, shown (it keeps the last run's text while
        hidden), reads at least this percentage. Once the block phase shows,
        1029 reads 停止 and is disabled: only F8 stops now."""
        deadline = time.monotonic() + timeout_s
        shown = False
        while True:
            self.assertLess(time.monotonic(), deadline, "the label never read %d%%" % least)
            if not d.visible(1021):
                self.assertFalse(shown, "the block phase ended before %d%%" % least)
                continue
            if not shown:
                shown = True
                self.assertEqual((d.text(1029), d.enabled(1029)), (STOP, False))
            text = d.text(1021)
            if text.endswith("%") and int(text[:-1]) >= least:
                return

    def press(self, d, by):
        if by == "button":
            d.click(1029)
        else:
            d.key(VK_F8)

    def window(self, d):
        return {"log": d.text(1016), "count": d.text(1026),
                "controls": {c: (d.combo(c).text if c == 1024 else d.text(c), d.enabled(c))
                             for c in IDLE},
                "bar shown": (d.visible(1020), d.visible(1021)), "focus": self.focus(d)}

    @staticmethod
    def focus(d):
        r = d.focus(check=False)
        return r if isinstance(r, int) else "none (%s)" % " ".join(r.fields)

    def expected_window(self, tool, log):
        return {"log": log, "count": str(tool.count), "controls": IDLE,
                "bar shown": (False, False), "focus": 1029}

    def stopped(self, tool, quiet_until, update_began):
        """A stopped run: exactly the stop's text, no count, the link closed,
        the machine's update (if one began) left unfinished, the window idle
        and no box; and so still once the machine has had its time and
        quiet_until has come, when any wait of the run that the stop might
        have left going would be over."""
        d = tool.d
        d.wait_text(1029, UPGRADE, 10000)
        self.assertEqual(self.window(d), self.expected_window(tool, STOPPED))
        if update_began:
            summary = tool.summary(ABANDON_MS / 1000.0 + 6)
            self.assertIsNotNone(summary, "the machine's update never ended")
            self.assertIn(summary["result"], ("abandoned", "answers_refused"), summary)
        time.sleep(max(0.0, quiet_until - time.monotonic()))
        if not update_began:
            self.assertIsNone(tool.summary(0), "an update began")
        self.assertIsNone(tool.station.received())
        self.assertIsNone(tool.link_closed())
        # Nothing after the stop's text, nothing counted, no box.
        self.assert_no_box(d)
        self.assertEqual(self.window(d), self.expected_window(tool, STOPPED))
        self.assert_idle(d)

    def stood(self, tool):
        """F8 after "升级完成！": the upgrade stands, counted once."""
        d = tool.d
        d.wait_text(1029, UPGRADE, 10000)
        d.sleep(300)
        tool.count += 1
        seen = self.window(d)
        log = seen.pop("log")
        expected = self.expected_window(tool, None)
        expected.pop("log")
        self.assertRegex(log, completed_log(0))
        self.assertNotIn(STOPPED, log)
        self.assertEqual(seen, expected)
        self.assert_no_box(d)
        self.assertEqual(tool.station.received(), WRITTEN)
        self.assertEqual(tool.summary(2)["result"], "completed")
        self.assertIsNone(tool.link_closed())
        self.assert_idle(d)
        self.recover(tool)

    def closed(self, tool, r, completed):
        """The window closed: the process ends with code 0; the machine has
        completed (and cfg.ini counted) only after "升级完成！"."""
        d = tool.d
        if r.by == "close":
            d.close()
        else:
            d.key(VK_MENU, VK_F4)
        self.assertEqual(d.wait_exit(15000), 0)
        self.assertEqual(tool.program.wait(30), 0)
        if completed:
            tool.count += 1
        stored = harness.read_cfg_ini(tool.work)
        self.assertEqual((stored["Port"], stored["BaudRate"], stored["Count"]),
                         (tool.port, BAUD, str(tool.count)))
        if completed:
            self.assertEqual(tool.station.received(), WRITTEN)
            self.assertEqual(tool.summary(2)["result"], "completed")
        else:
            # Over USB the machine went with the process; over COM it
            # abandons the update once the line has been silent.
            summary = tool.summary(ABANDON_MS / 1000.0 + 6 if tool.mode == "COM" else 0)
            if tool.mode == "COM":
                self.assertEqual(summary and summary["result"], "abandoned")
            else:
                self.assertIsNone(summary)
            self.assertIsNone(tool.station.received())
        d.quit()

    def recover(self, tool):
        """The next upgrade, on a machine without a question, completes."""
        d, station = tool.d, tool.station
        station.swap(tool.machine())
        self.start_upgrade(d)
        d.wait_text(1029, UPGRADE, 30000)
        tool.count += 1
        seen = self.window(d)
        log = seen.pop("log")
        expected = self.expected_window(tool, None)
        expected.pop("log")
        self.assertRegex(log, completed_log(0), "recovery")
        self.assertEqual(seen, expected, "recovery")
        self.assert_no_box(d)
        self.assertEqual(station.received(), WRITTEN, "recovery")
        self.assertEqual(tool.summary(2)["result"], "completed", "recovery")
        self.assert_idle(d)


if __name__ == "__main__":
    if "--alone" in sys.argv:
        SELECTION = "alone"
        sys.argv.remove("--alone")
    else:
        SELECTION = harness.take_rows_option()
    harness.main()

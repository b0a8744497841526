"""The window's records, end to end: the real program under Wine, driven
through its window, ends upgrades in every way an upgrade ends (completed
and confirmed, completed with a lost answer, failed, stopped by the
operator, refused, declined), runs a model detection, and each time
records.csv beside cfg.ini is read back and held against what the window
showed and against the emulated machine's own account of its update (its
summary and the image it kept, harness.Station).

Over COM one program runs through the whole table, the machine swapped for
each row (harness.Station.swap), and is then started again for one more
upgrade, whose row joins the same file under another run id. Over USB a
shorter table (both completions, the stop, a refusal) runs through a
program of its own. A third start finds a folder where records.csv
belongs: its upgrades complete as ever, and the window says once that the
record could not be written.

The header must be mubtool's: mubtool upgrade --log writes one into a file
of its own for a port that is not there, and its record's station is the
computer's name, which the window's rows must carry too.
"""
import csv
import hashlib
import io
import json
import random
import re
import subprocess
import sys
import time
from collections import namedtuple

import harness
from harness import (ASK_OLDER, ASK_SAME, CAPTION, CONNECTED, DETECT, HARDWARE_MISMATCH,
                     MODEL_MISMATCH, OK, OLDER_DECLINED, SAME_DECLINED, STOP, STOPPED, TIMED_OUT,
                     UPGRADE, YES_NO, completed_log)

MACHINE_PORT = 21
BAUD = "115200"
VK_F8 = 0x77
RECORDS = "records.csv"

# The package and a machine it fits without a question ("1.1" is another
# text of the package's number). Five frames, the last block filled up with
# 0xFF; the bar shows 35% while the third is out.
MODEL, HARDWARE, SOFTWARE = "VQ-2000点钞机", "HW1.2", "1.10"
IMAGE = bytes(random.Random(17).randrange(256) for _ in range(600))
WRITTEN = IMAGE + b"\xff" * 40
TOTAL_BLOCKS = 5
MIDDLE_BLOCK_OUT = "35%"
# What a machine keeps, by name: the package's image, or that with the third
# block twice (its ACK was garbled, the tool sent it again).
EXACT, BLOCK_3_TWICE = "the image", "block 3 twice"
IMAGES = {EXACT: WRITTEN, BLOCK_3_TWICE: WRITTEN[:3 * 128] + WRITTEN[2 * 128:]}

# An update that the tool leaves open (a failure, a stop) ends this long
# after the tool's last byte, above the tool's longest wait (2000 ms for
# "C"), so that its summary comes soon. Where no update is to begin, the
# machine gives one up much sooner, and the row waits a little longer than
# that before it takes the missing summary for no update.
ABANDON_MS = 2500
NO_UPDATE_ABANDON_MS = 300
NO_UPDATE_QUIET_S = 1.0
# The window tells of a record it could not write right after the run's
# lines; a second run in the same start is watched this long after it
# ended for a line that must not come.
NOT_TOLD_AGAIN_S = 1.0
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.1", "baud": BAUD,
           "abandon_after_ms": ABANDON_MS}

# How the record's message is made of what the window shows: the completion
# folded to one line, with the warning of a lost answer behind it.
DONE, DONE_WARNED = "done", "done, warned"
DONE_TEXT = re.compile("升级完成！\r\n耗时:([0-9.]+)秒\r\n")
ANSWER_LOST = "注意：有数据块的应答丢失，机器可能重复写入了数据块，请再升级一次。"
CANNOT_RECORD = "\r\n升级记录无法写入："

BOTH, COM = ("USB", "COM"), ("COM",)

# name; modes; the machine's settings over MACHINE; what the operator does:
# "upgrade", "detect", or "f8" (F8 once the bar reads 35%); the question and
# its answer (None: no question); the error box (None: none); the record
# (None: no record): result, reason, blocks, resends, message (a text, DONE
# or DONE_WARNED), the machine's software version after; the machine's
# update: "completed", "unfinished", or None (no update), and the image it
# kept.
Row = namedtuple("Row", "name modes machine act question box record update image")
Record = namedtuple("Record", "result reason blocks resends message after")

ROWS = [
    Row("completed and confirmed", BOTH, {}, "upgrade", None, None,
        Record("ok", "ok", TOTAL_BLOCKS, 0, DONE, SOFTWARE), "completed", EXACT),
    Row("completed, an answer lost", BOTH, {"garble_ack_at": 3}, "upgrade", None, None,
        Record("unconfirmed", "unconfirmed", TOTAL_BLOCKS, 1, DONE_WARNED, SOFTWARE),
        "completed", BLOCK_3_TWICE),
    Row("failed: four NAKs in a row", COM, {"nak_at": "3,4,5,6"}, "upgrade", None, TIMED_OUT,
        Record("failed", "timeout", 2, 3, TIMED_OUT, ""), "unfinished", None),
    Row("stopped by F8 while the third block is out", BOTH, {"fall_silent_at": 3}, "f8", None,
        None, Record("stopped", "stopped", 2, 0, STOPPED, ""), "unfinished", None),
    Row("refused: another model", BOTH, {"model": "VQ-3000点钞机"}, "upgrade", None,
        MODEL_MISMATCH, Record("failed", "refused_model", 0, 0, MODEL_MISMATCH, ""), None, None),
    Row("a model detection", COM, {}, "detect", None, None, None, None, None),
    Row("refused: other hardware", COM, {"hardware_version": "HW1.3"}, "upgrade", None,
        HARDWARE_MISMATCH, Record("failed", "refused_hardware", 0, 0, HARDWARE_MISMATCH, ""),
        None, None),
    Row("declined: the same version", COM, {"software_version": SOFTWARE}, "upgrade",
        (ASK_SAME, "no"), None, Record("failed", "declined_same", 0, 0, SAME_DECLINED, ""),
        None, None),
    Row("declined: an older package", COM, {"software_version": "1.2"}, "upgrade",
        (ASK_OLDER, "no"), None, Record("failed", "declined_older", 0, 0, OLDER_DECLINED, ""),
        None, None),
]

ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
SECONDS = re.compile(r"^\d+\.\d{3}$")

_mubtool_log = None


def image_name(image):
    """A kept image by its name in IMAGES, None, or its size."""
    named = [name for name, known in IMAGES.items() if image == known]
    return None if image is None else named[0] if named else "%d bytes" % len(image)


def mubtool_log():
    """(header line, station) of the log that mubtool upgrade --log writes
    for a port that is not there (COM200 is mapped to nothing): its own
    header, and its default station, the computer's name."""
    global _mubtool_log
    if _mubtool_log is None:
        work = harness.make_work_folder("mubtool-log", exe="mubtool.exe", files=[
            ("firmware.mub", harness.package_file(MODEL, HARDWARE, SOFTWARE, IMAGE))])
        subprocess.run([str(harness.WINE_RUN), str(work / "mubtool.exe"), "upgrade", "firmware.mub",
                        "--port", "200", "--log", "mubtool.csv"],
                       cwd=work, capture_output=True, timeout=120)
        text = (work / "mubtool.csv").read_bytes().decode("gbk")
        header = text.split("\r\n", 1)[0]
        (row,) = csv.DictReader(io.StringIO(text, newline=""))
        _mubtool_log = header, row["station"]
    return _mubtool_log


def read_records(work):
    """(header line, rows as dicts, lines) of records.csv in work, code page
    936; lines: the CRLF-ended lines, the header's included."""
    path = work / RECORDS
    if not path.is_file():
        return None, [], 0
    text = path.read_bytes().decode("gbk")
    lines = text.count("\r\n") if text.endswith("\r\n") else -1
    return (text.split("\r\n", 1)[0], list(csv.DictReader(io.StringIO(text, newline=""))),
            lines)


class Tool(harness.ModeTool):
    """The program of one mode; unwritable: a folder named records.csv in
    its folder from before its start."""

    def __init__(self, test, mode, count=7, unwritable=False):
        self.unwritable = unwritable
        super().__init__(test, mode, (MODEL, HARDWARE, SOFTWARE, IMAGE), MACHINE, BAUD,
                         MACHINE_PORT, count=count)

    def start(self):
        if self.unwritable:
            (self.work / RECORDS).mkdir(exist_ok=True)
        super().start()


class Records(harness.E2ETestCase):
    maxDiff = None

    def test_com(self):
        tool = Tool(self, "COM")
        rows = self.run_rows(tool, [r for r in ROWS if "COM" in r.modes])
        first_run = rows[0]["run"]
        # A new start: the same file, one header, another run.
        self.close_tool(tool.d, tool.program)
        tool.d.quit()
        tool.station.swap(tool.machine())
        tool.start()
        rows = self.run_rows(tool, [ROWS[0]], before=rows)
        self.assertEqual(len({r["run"] for r in rows}), 2)
        self.assertEqual(rows[0]["run"], first_run)

    def test_usb(self):
        tool = Tool(self, "USB")
        self.run_rows(tool, [r for r in ROWS if "USB" in r.modes])

    def test_a_record_that_cannot_be_written(self):
        tool = Tool(self, "USB", count=0, unwritable=True)
        d = tool.d
        path = harness.windows_path(tool.work / RECORDS)
        complete = completed_log(0).pattern.rstrip("$")
        told = re.compile(complete + re.escape(CANNOT_RECORD + path + " 错误ID：")
                          + r"(?P<code>\d+)  \S.*$")
        for n in (1, 2):
            with self.subTest(upgrade=n):
                tool.station.swap(tool.machine())
                self.start_upgrade(d)
                self.assertEqual(self.run_out(d), [])
                if n == 1:
                    log = d.wait_contains(1016, CANNOT_RECORD, 10000)
                    m = told.match(log)
                    self.assertIsNotNone(m, repr(log))
                    # A folder opened for writing: access denied.
                    self.assertEqual(m.group("code"), "5", m.group(0))
                else:
                    # The second run's own lines only, and nothing after
                    # them while the window has had time to add a line.
                    self.assertRegex(d.text(1016), completed_log(0))
                    deadline = time.monotonic() + NOT_TOLD_AGAIN_S
                    while time.monotonic() < deadline:
                        self.assertNotIn(CANNOT_RECORD.strip(), d.text(1016))
                        d.sleep(100)
                    self.assertRegex(d.text(1016), completed_log(0))
                self.assertEqual(d.text(1026), str(n))
                self.assertEqual(image_name(tool.station.received()), EXACT)
                self.assertEqual(self.summary(tool.station)["result"], "completed")
                self.assert_no_box(d)
                self.assert_idle(d)
        self.assertTrue((tool.work / RECORDS).is_dir())

    def run_rows(self, tool, rows, before=()):
        """Runs the rows through the tool; the records.csv rows afterwards,
        checked: one per recorded row, after those before, under mubtool's
        header, all of this start under one run id."""
        header, station = mubtool_log()
        expected = list(before)
        for r in rows:
            failed = True
            with self.subTest(row="%s / %s" % (tool.mode, r.name)):
                try:
                    expected = self.run_row(tool, r, expected, station)
                    failed = False
                except BaseException:
                    self._report(shot="failure-%s-%d.png" % (tool.mode, ROWS.index(r)))
                    raise
            if failed:
                # The next rows on their own: a fresh program, and the
                # rows the file holds now.
                tool.restart()
                expected = read_records(tool.work)[1]
        seen_header, got, lines = read_records(tool.work)
        self.assertEqual(seen_header, header)
        self.assertEqual(got, expected)
        # Each record on a line of its own: its message folded to one.
        self.assertEqual(lines, len(got) + 1)
        self.assertEqual(len({g["run"] for g in got[len(before):]}), 1, got)
        return got

    def run_row(self, tool, r, before, station):
        """One row: the run, then the window, the record and the machine's
        account. Returns the records so far."""
        d = tool.d
        machine = dict(r.machine)
        if r.update is None:
            machine["abandon_after_ms"] = NO_UPDATE_ABANDON_MS
        tool.station.swap(tool.machine(**machine))
        boxes = []
        if r.act == "detect":
            d.click(1027)
            d.wait_text(1027, STOP, 10000)
            d.wait_text(1027, DETECT, 30000)
            self.assertEqual([d.text(c) for c in (1010, 1011, 1014)],
                             [MODEL, HARDWARE, MACHINE["software_version"]])
            log = d.text(1016)
            self.assertEqual(log, CONNECTED)
        else:
            self.start_upgrade(d)
            if r.question:
                self.assertEqual(d.msgbox(20000), (CAPTION, r.question[0]))
                self.assertEqual([t for _, t in d.msg_buttons()], YES_NO)
                d.answer(r.question[1])
            if r.act == "f8":
                self.wait_bar(d, MIDDLE_BLOCK_OUT)
                d.key(VK_F8)
            boxes = self.run_out(d)
            log = self.settled(d, r.record.message)
        self.assertEqual(boxes, [(CAPTION, r.box)] if r.box else [])
        completed = r.record is not None and r.record.message in (DONE, DONE_WARNED)
        if completed:
            tool.count += 1
        self.assertEqual(d.text(1026), str(tool.count))
        self.assert_idle(d, package_loaded=True)

        # The machine's account, once it is complete.
        account = self.account(tool, r.update is not None)
        self.assertEqual((account["update"], account["image"]), (r.update, r.image), account)

        summary = account["summary"]
        machine_said = "%s, kept %s" % (summary["result"] if summary else "no update",
                                        account["image"] or "nothing")
        if r.record is None:
            self.told(tool, r, "no record", machine_said)
            return before
        rows = self.wait_rows(tool.work, len(before) + 1)
        self.assertEqual(rows[:len(before)], before)
        self.assertEqual(len(rows), len(before) + 1, rows[len(before):])
        row = rows[-1]
        self.check_row(tool, r, row, log, station)
        # The record against the machine: an upgrade counts (ok or
        # unconfirmed) if and only if the machine completed an update.
        self.assertEqual(row["result"] in ("ok", "unconfirmed"), account["update"] == "completed",
                         (row, account))
        self.told(tool, r, "%s/%s, %s/%s blocks, %s resends, %r" % (
            row["result"], row["reason"], row["blocks"], row["totalBlocks"], row["resends"],
            row["message"]), machine_said)
        return rows

    @staticmethod
    def told(tool, r, record, machine):
        """A line on standard error: what the record and the machine said."""
        sys.stderr.write("\n  %s / %s: record %s; machine %s" % (tool.mode, r.name, record, machine))

    def check_row(self, tool, r, row, log, station):
        """The record's fields against the row, the window and the package."""
        machine = tool.machine(**r.machine)
        if r.record.message in (DONE, DONE_WARNED):
            m = DONE_TEXT.search(log)
            self.assertIsNotNone(m, repr(log))
            message = "升级完成！ 耗时:%s秒" % m.group(1)
            if r.record.message == DONE_WARNED:
                message += " " + ANSWER_LOST
        else:
            message = r.record.message.replace("\r\n", " ")
        fields = ["result", "reason", "port", "label", "model", "hardwareVersion",
                  "softwareVersion", "softwareVersionBefore", "softwareVersionAfter", "blocks",
                  "totalBlocks", "resends", "message", "systemError", "packageModel",
                  "packageHardwareVersion", "packageSoftwareVersion", "imageSha256", "dryRun"]
        seen = {f: row[f] for f in fields}
        seen["packageFile"] = row["packageFile"].lower()
        expected = {
            "result": r.record.result, "reason": r.record.reason, "port": tool.port, "label": "",
            "model": machine["model"], "hardwareVersion": machine["hardware_version"],
            "softwareVersion": machine["software_version"],
            "softwareVersionBefore": machine["software_version"],
            "softwareVersionAfter": r.record.after, "blocks": str(r.record.blocks),
            "totalBlocks": str(TOTAL_BLOCKS), "resends": str(r.record.resends),
            "message": message, "systemError": "", "packageModel": MODEL,
            "packageHardwareVersion": HARDWARE, "packageSoftwareVersion": SOFTWARE,
            "imageSha256": hashlib.sha256(IMAGE).hexdigest(), "dryRun": "false",
            "packageFile": harness.windows_path(tool.work / "firmware.mub").lower()}
        self.assertEqual(seen, expected)
        self.assertRegex(row["time"], ISO_TIME)
        self.assertRegex(row["elapsedSeconds"], SECONDS)
        self.assertNotEqual(row["station"], "")
        self.assertEqual(row["station"], station)

    def wait_bar(self, d, text, timeout_s=15):
        """Until label 1021 is shown and reads text: hidden, it keeps the
        last run's."""
        deadline = time.monotonic() + timeout_s
        while not (d.visible(1021) and d.text(1021) == text):
            self.assertLess(time.monotonic(), deadline, "the bar never read %s" % text)

    def run_out(self, d, timeout_s=40):
        """Until the run has ended: the boxes on the way as (title, text),
        each with its one OK button and answered."""
        boxes = []
        deadline = time.monotonic() + timeout_s
        while d.text(1029) != UPGRADE:
            box = d.box_within(200)
            if box:
                self.assertEqual([t for _, t in d.msg_buttons()], OK, box)
                boxes.append(box)
                d.answer("ok")
            self.assertLess(time.monotonic(), deadline, "the run did not end: %r" % d.text(1016))
        return boxes

    def settled(self, d, message, timeout_s=10):
        """The message area once it shows the row's end (a completion, or
        the whole text), or after timeout_s."""
        deadline = time.monotonic() + timeout_s
        while True:
            log = d.text(1016)
            if message == DONE:
                done = completed_log(0).match(log)
            elif message == DONE_WARNED:
                done = completed_log(1, answer_lost=True).match(log)
            else:
                done = log == message
            if done or time.monotonic() > deadline:
                return log
            d.sleep(100)

    def account(self, tool, update_expected):
        """The machine's account of the row: its update's result (None: no
        update) and the image it kept. An update that is expected ends in
        its own time; where none is, the machine has had time to give up
        one that began."""
        station = tool.station
        if update_expected:
            deadline = time.monotonic() + ABANDON_MS / 1000.0 + 6
            while self.summary(station) is None and time.monotonic() < deadline:
                time.sleep(0.05)
        else:
            time.sleep(NO_UPDATE_QUIET_S)
        summary = self.summary(station)
        result = summary["result"] if summary else None
        return {"update": None if result is None else
                "completed" if result == "completed" else "unfinished",
                "summary": summary, "image": image_name(station.received())}

    @staticmethod
    def summary(station):
        try:
            return station.summary()
        except json.JSONDecodeError:
            return None  # being written

    def wait_rows(self, work, count, timeout_s=10):
        """The rows of records.csv once it holds count of them (the record
        is written as the run ends, after its controls came back), or after
        timeout_s."""
        deadline = time.monotonic() + timeout_s
        while True:
            _, rows, _ = read_records(work)
            if len(rows) >= count or time.monotonic() > deadline:
                return rows
            time.sleep(0.05)


if __name__ == "__main__":
    harness.main()

#!/usr/bin/python3
"""`mubtool upgrade` natively, as a site runs it: the real command against
real machine_emulator processes, each on its own socat pseudo-terminal pair
(the tool opens the host end as a tty, the machine serves the other).

    MUB_BIN_DIR=build/native/bin upgrade_test.py

Packages are made without the tool's code (tests/package/make_fixtures.py,
through the e2e harness); what each machine received is compared byte for
byte with the package's image.
"""
import csv
import datetime
import fcntl
import hashlib
import io
import json
import os
import pty
import re
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unicodedata
import unittest
from pathlib import Path

import harness
import tcp_faults

MODEL, HARDWARE = "VQ-EMU", "1.0"
DONE = "升级完成！"
MODEL_MISMATCH = "型号不匹配！请选择正确的文件。"
TIMED_OUT = "升级失败！！！通讯超时。"
SAME_DECLINED = "软件版本相同！您取消了本次更新。"
OLDER_DECLINED = "升级文件是旧版本！您取消了本次更新。"
STOPPED = "升级被停止！"
HARDWARE_MISMATCH = "硬件版本不匹配！请选择正确的文件。"
TOO_LARGE = "升级失败！！！文件长度超过芯片容量。"
CHECKSUM = "升级失败！！！校验错误。"
DEVICE_LOST = "设备被拔出或其他错误！！！请重新插拔USB线，然后打开机器电源。 点击升级或连续按钮按钮重新升级"
SCAN_TIMED_OUT = ("通讯连接超时！！！ 未检测到USB设备或USB设备号被占用，关闭其他程序，"
                  "重新插入USB线，然后打开机器电源。")
INFO_READ = "机器信息读取成功！"
ANSWER_LOST = "注意：有数据块的应答丢失，机器可能重复写入了数据块，请再升级一次。"
BLOCK = 128
STAMP = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$"
# The first eleven columns as the first version of the log had them.
CSV_HEADER = ("time,port,model,hardwareVersion,softwareVersion,result,message,elapsedSeconds,"
              "blocks,totalBlocks,resends,label,reason,softwareVersionBefore,softwareVersionAfter,"
              "systemError,packageFile,packageModel,packageHardwareVersion,packageSoftwareVersion,"
              "imageSha256,station,run,dryRun")


def image(length, seed):
    return bytes((i * 7 + seed + i // 256) & 0xFF for i in range(length))


def padded(data):
    return data + b"\xff" * (-len(data) % BLOCK)


def read_all(fd, into):
    """What the terminal shows, until its other side is closed."""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return
        if not chunk:
            return
        into += chunk


def unstamped(line):
    """A plain progress line without its time stamp, which it must have."""
    stamp, text = line.split(" ", 1)
    assert re.match(STAMP, stamp), line
    return text


class Terminal:
    """What a VT100 of rows by columns shows of the bytes written to it: text
    that wraps at the last column and scrolls at the bottom, CR, LF (as CR
    LF, the tty's output processing), cursor up and down, erase line and
    erase below. Anything else fails the test."""

    def __init__(self, rows, columns):
        self.rows, self.columns = rows, columns
        self.screen = [[" "] * columns for _ in range(rows)]
        self.row = self.column = 0
        self.wrapped = False

    def feed(self, text):
        escape = re.compile(r"\x1b\[(\d*)([ABJK])")
        at = 0
        while at < len(text):
            c = text[at]
            if c == "\x1b":
                m = escape.match(text, at)
                assert m, "unknown escape %r" % text[at:at + 8]
                self._control(int(m.group(1) or 0), m.group(2))
                at = m.end()
                continue
            if c == "\n":
                self.column = 0
                self._line_feed()
            elif c == "\r":
                self.column = 0
            else:
                assert c >= " ", "control character %r" % c
                self._put(c, 2 if unicodedata.east_asian_width(c) in "WF" else 1)
            at += 1

    def line(self, row):
        return "".join(self.screen[row]).rstrip(" ")

    def _line_feed(self):
        if self.row + 1 < self.rows:
            self.row += 1
        else:
            self.screen = self.screen[1:] + [[" "] * self.columns]

    def _put(self, c, width):
        if self.column + width > self.columns:
            self.wrapped = True
            self.column = 0
            self._line_feed()
        cells = self.screen[self.row]
        cells[self.column] = c
        if width == 2:
            cells[self.column + 1] = ""  # behind a wide character
        self.column += width

    def _control(self, n, op):
        self.column = min(self.column, self.columns - 1)
        if op == "A":
            self.row = max(self.row - max(n, 1), 0)
        elif op == "B":
            self.row = min(self.row + max(n, 1), self.rows - 1)
        elif op == "K":
            assert n == 2, "only whole lines are erased"
            self.screen[self.row] = [" "] * self.columns
        else:
            assert n == 0, "only below the cursor is erased"
            self.screen[self.row][self.column:] = [" "] * (self.columns - self.column)
            for r in range(self.row + 1, self.rows):
                self.screen[r] = [" "] * self.columns

def progress_line(raw):
    """A plain progress line without the local time and UTC offset it
    starts with."""
    stamp, line = raw.decode("utf-8").split(" ", 1)
    assert re.match(STAMP, stamp), raw
    return line


def json_output(out):
    """The records of a --json run and the totals object of its last line."""
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines and list(lines[-1]) == ["totals"], out
    return lines[:-1], lines[-1]["totals"]


class Machine:
    """machine_emulator on one end of a socat pair; the tool's end is tty,
    or a network serial server in front of it (serve_over_tcp, a raw one;
    serve_over_rfc2217, ser2net). port is the machine as the records and the
    progress name it."""

    def __init__(self, folder, name, **settings):
        self.folder = Path(folder)
        self.name = name
        self.out = self.folder / (name + ".bin")
        self.summary_file = self.folder / (name + ".json")
        config = {"baud": 115200, "model": MODEL, "hardware_version": HARDWARE,
                  "software_version": "1.00", "image_out": self.out,
                  "summary_out": self.summary_file, "trace_out": self.folder / (name + ".trace")}
        config.update(settings)
        self.pair = harness.SerialPair(folder, name)
        self.tty = str(self.pair.host)
        cfg = self.folder / (name + ".cfg")
        cfg.write_text(harness.machine_config(config), encoding="utf-8")
        self.emulator = harness.MachineEmulator(cfg, self.pair.machine, self.folder / (name + ".log"))
        self.server = None
        self.port = self.address = self.tty
        self.kind = "--tty"

    def serve_over_tcp(self):
        """A network serial server in front of the tty: the tool reaches the
        machine with --tcp."""
        self.server = harness.TcpServer(self.folder, self.name, self.tty)
        self.address = self.server.address
        self.port = "tcp:" + self.address
        self.kind = "--tcp"
        return self

    def serve_over_rfc2217(self):
        """ser2net in front of the tty: the tool reaches the machine with
        --rfc2217 and sets the tty's rate itself."""
        self.server = harness.Ser2net(self.folder, self.name, [self.tty])
        self.address = self.server.address
        self.port = "rfc2217:" + self.address
        self.kind = "--rfc2217"
        return self

    def option(self, label=None):
        """The command line's words that name this machine."""
        where = self.address
        return [self.kind, where if label is None else "%s=%s" % (where, label)]

    def received(self):
        return self.out.read_bytes() if self.out.exists() else None

    def summary(self):
        return json.loads(self.summary_file.read_text()) if self.summary_file.exists() else None

    def contacted(self):
        """Whether any byte reached the machine."""
        trace = self.folder / (self.name + ".trace")
        return trace.exists() and any(" in " in line for line in trace.read_text().splitlines())

    def stop(self):
        if self.server:
            self.server.stop()
        self.emulator.stop()
        self.pair.stop()


class UpgradeCase(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="mubtool-upgrade-"))
        self.machines = []

    def tearDown(self):
        for m in self.machines:
            m.stop()

    def machine(self, name, over_tcp=False, rfc2217=False, **settings):
        m = Machine(self.folder, name, **settings)
        self.machines.append(m)
        return m.serve_over_tcp() if over_tcp else m.serve_over_rfc2217() if rfc2217 else m

    def package(self, data, software="1.01", model=MODEL):
        path = self.folder / ("p-%s-%d.mub" % (software, len(data)))
        path.write_bytes(harness.package_file(model, HARDWARE, software, data))
        return str(path)

    def tool(self, *args):
        return [str(harness.bin_dir() / "mubtool"), *map(str, args)]

    def run_tool(self, *args, cwd=None, env=None):
        p = subprocess.run(self.tool(*args), capture_output=True, timeout=120, cwd=cwd, env=env)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")

    def run_on_terminal(self, args, size=None):
        """Runs the tool with its standard error on a pseudo-terminal (of
        size (rows, columns) when given, else one that tells no size); the
        process and what the terminal got."""
        master, slave = pty.openpty()
        if size:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", size[0], size[1], 0, 0))
        shown = bytearray()
        reader = threading.Thread(target=lambda: read_all(master, shown))
        reader.start()
        p = subprocess.run(self.tool(*args), stdout=subprocess.PIPE, stderr=slave, timeout=120,
                           env=dict(os.environ, TERM="xterm"))
        os.close(slave)
        reader.join()
        os.close(master)
        return p, shown.decode("utf-8")

    def start_tool(self, *args):
        return subprocess.Popen(self.tool(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_for_progress(self, p, machines, text):
        """Reads the progress on standard error until every machine's line
        has shown text."""
        seen = set()
        for raw in p.stderr:
            line = progress_line(raw)
            for m in machines:
                if line.startswith(m.port + ": ") and text in line:
                    seen.add(m.port)
            if len(seen) == len(machines):
                return
        self.fail("the progress never showed %r on every machine" % text)

    def upgrade_json(self, package, machines, *options):
        """Runs the upgrade with --json; the exit code and {port: record}."""
        args = ["upgrade", package, "--json", *options]
        for m in machines:
            args += m.option()
        rc, out, err = self.run_tool(*args)
        records, totals = json_output(out)
        self.assertEqual(len(records), len(machines), err)
        self.assertEqual(sum(totals[k] for k in ("ok", "unconfirmed", "failed", "stopped")),
                         len(machines), totals)
        return rc, {r["port"]: r for r in records}


class OneMachine(UpgradeCase):
    def test_upgrades_a_machine_on_a_tty(self):
        data = image(3000, 1)
        m = self.machine("solo")
        log = self.folder / "records.csv"
        rc, out, err = self.run_tool("upgrade", self.package(data), "--tty", m.tty, "--log", log)
        self.assertEqual(rc, 0, err)
        self.assertEqual(m.received(), padded(data))
        line = out.splitlines()
        self.assertEqual(len(line), 1, out)
        self.assertRegex(line[0], r"^%s: ok, VQ-EMU 1\.0 1\.00, \d+\.\d{3} s, 24/24 blocks, "
                                  r"0 resends: 升级完成！ 耗时:[0-9.]+秒$" % m.tty)
        # The progress went to standard error as plain lines, each with its
        # time stamp.
        self.assertIn("%s: 90%% " % m.tty, err)
        lines = err.splitlines()
        for line in lines:
            self.assertRegex(line.split(" ", 1)[0], STAMP)
        # The totals too.
        self.assertEqual(lines[-1].split(" ", 1)[1],
                         "totals: 1 ok, 0 unconfirmed, 0 failed, 0 stopped (ok 1)")
        rows = list(csv.reader(io.StringIO(log.read_text(encoding="utf-8"))))
        self.assertEqual(rows[0], CSV_HEADER.split(","))
        self.assertEqual(rows[1][1:7], [m.tty, MODEL, HARDWARE, "1.00", "ok", rows[1][6]])
        self.assertTrue(rows[1][6].startswith(DONE + " 耗时:"), rows[1])
        self.assertEqual(rows[1][8:11], ["24", "24", "0"])
        # A second run appends its row under the same header.
        rc, _, err = self.run_tool("upgrade", self.package(data), "--tty", m.tty, "--log", log,
                                   "--allow-same-version")
        rows = list(csv.reader(io.StringIO(log.read_text(encoding="utf-8"))))
        self.assertEqual([len(rows), rows[2][5]], [3, "ok"], err)

    def test_on_a_terminal_each_line_is_rewritten_in_place(self):
        data = image(3000, 6)
        machines = [self.machine("t0"), self.machine("t1")]
        args = ["upgrade", self.package(data)]
        for m in machines:
            args += ["--tty", m.tty]
        p, text = self.run_on_terminal(args)
        self.assertEqual(p.returncode, 0, text)
        # Two lines drawn once, then each rewritten where it stands: up to
        # its line, cleared, written, back down.
        self.assertTrue(text.startswith("%s: " % machines[0].tty), text[:200])
        self.assertIn("\x1b[2A\r\x1b[2K%s: " % machines[0].tty, text)
        self.assertRegex(text, re.escape("\x1b[1A\r\x1b[2K%s: " % machines[1].tty) + r"[1-9]\d% ")
        self.assertIn("\x1b[1A\r\x1b[2K%s: ok: 升级完成！" % machines[1].tty, text)
        # The board's two lines and the totals below them, and no further
        # line: every change stays on its own.
        self.assertEqual(text.count("\n"), 3)
        self.assertTrue(text.endswith("totals: 2 ok, 0 unconfirmed, 0 failed, 0 stopped (ok 2)\r\n"),
                        text[-200:])
        self.assertEqual(len(p.stdout.decode().splitlines()), 2)

    def test_the_questions_are_answered_by_the_options(self):
        data = image(700, 2)
        cases = [
            # machine's software, options, result, message
            ("1.01", [], "failed", SAME_DECLINED),
            ("1.01", ["--allow-same-version"], "ok", DONE),
            ("1.10", [], "failed", OLDER_DECLINED),
            ("1.10", ["--allow-same-version"], "failed", OLDER_DECLINED),
            ("1.10", ["--allow-downgrade"], "ok", DONE),
            ("1.00", [], "ok", DONE),
        ]
        package = self.package(data)
        for software, options, result, message in cases:
            with self.subTest(software=software, options=options):
                m = self.machine("q%d" % len(self.machines), software_version=software)
                rc, records = self.upgrade_json(package, [m], *options)
                r = records[m.tty]
                self.assertEqual([rc, r["result"]], [0 if result == "ok" else 1, result])
                self.assertTrue(r["message"].startswith(message), r)
                self.assertEqual(m.received(), padded(data) if result == "ok" else None)

    def test_model_check_only_reads_the_identity(self):
        m = self.machine("detect", model="VQ-2000点钞机", software_version="2.5")
        rc, out, err = self.run_tool("upgrade", "--model-check-only", "--json", "--tty", m.tty)
        self.assertEqual(rc, 0, err)
        (r,), _ = json_output(out)
        self.assertEqual([r["result"], r["model"], r["hardwareVersion"], r["softwareVersion"],
                          r["message"], r["blocks"]], ["ok", "VQ-2000点钞机", HARDWARE, "2.5",
                                                       INFO_READ, 0])
        self.assertIsNone(m.summary())
        # A package named beside it goes into no machine: the record names
        # none.
        rc, out, err = self.run_tool("upgrade", self.package(image(700, 17)),
                                     "--model-check-only", "--json", "--tty", m.tty)
        self.assertEqual(rc, 0, err)
        (r,), _ = json_output(out)
        self.assertEqual([r[k] for k in ("packageFile", "packageModel", "packageHardwareVersion",
                                         "packageSoftwareVersion", "imageSha256")], [""] * 5, r)


class FourMachines(UpgradeCase):
    def test_each_machine_gets_its_own_result(self):
        data = image(8000, 3)  # 63 blocks
        good = self.machine("good")
        naks = self.machine("naks", nak_every=8)
        silent = self.machine("silent", fall_silent_at=20)
        other = self.machine("other", model="VQ-OTHER")
        log = self.folder / "four.csv"
        rc, records = self.upgrade_json(self.package(data), [good, naks, silent, other],
                                        "--log", log)
        self.assertEqual(rc, 1)

        r = records[good.tty]
        self.assertEqual([r["result"], r["blocks"], r["totalBlocks"], r["resends"]],
                         ["ok", 63, 63, 0])
        self.assertEqual(good.received(), padded(data))
        self.assertEqual([good.summary()["naks"], good.summary()["timeouts"]], [0, 0])

        r = records[naks.tty]
        self.assertEqual([r["result"], r["blocks"]], ["ok", 63])
        self.assertEqual(naks.received(), padded(data))
        self.assertEqual(r["resends"], naks.summary()["naks"])
        self.assertEqual(r["resends"], 8)  # frame 8, 16, ... 64 of 71

        r = records[silent.tty]
        self.assertEqual([r["result"], r["message"], r["blocks"]], ["failed", TIMED_OUT, 19])
        # Frame 20 and the three that carried its block again, unanswered:
        # the fourth failure in a row ends the transfer, nothing goes again.
        self.assertEqual(r["resends"], 3)
        self.assertIsNone(silent.received())

        r = records[other.tty]
        self.assertEqual([r["result"], r["message"], r["model"], r["blocks"]],
                         ["failed", MODEL_MISMATCH, "VQ-OTHER", 0])
        self.assertIsNone(other.summary())

        rows = list(csv.DictReader(io.StringIO(log.read_text(encoding="utf-8"))))
        self.assertEqual({row["port"]: row["result"] for row in rows},
                         {good.tty: "ok", naks.tty: "ok", silent.tty: "failed", other.tty: "failed"})
        self.assertEqual({row["port"]: row["message"] for row in rows if row["result"] == "failed"},
                         {silent.tty: TIMED_OUT, other.tty: MODEL_MISMATCH})


class Unconfirmed(UpgradeCase):
    def test_a_lost_acknowledgement_is_a_doubt_that_fails_the_run(self):
        # The garbled machine keeps frame 5 and its ACK arrives garbled: the
        # resend is kept a second time. The quiet one drops frame 5 without
        # a word: it is right in the end, but the tool cannot know that.
        data = image(2000, 6)  # 16 blocks
        garbled = self.machine("garbled", garble_ack_at=5)
        quiet = self.machine("quiet", silent_at=5)
        good = self.machine("good")
        rc, records = self.upgrade_json(self.package(data), [garbled, quiet, good])
        self.assertEqual(rc, 1)
        for m in (garbled, quiet):
            r = records[m.tty]
            self.assertEqual([r["result"], r["blocks"], r["resends"]], ["unconfirmed", 16, 1])
            self.assertTrue(r["message"].startswith(DONE), r)
            self.assertTrue(r["message"].endswith(ANSWER_LOST), r)
        self.assertNotEqual(garbled.received(), padded(data))
        self.assertEqual(quiet.received(), padded(data))
        r = records[good.tty]
        self.assertEqual(r["result"], "ok")
        self.assertNotIn(ANSWER_LOST, r["message"])


class Board(UpgradeCase):
    def on_terminal(self, package, machines, rows, columns, *options):
        """Runs the upgrade with its standard error on a pseudo-terminal of
        rows by columns, its cursor on the last row as after a prompt; the
        exit code, the records and the terminal."""
        args = ["upgrade", package, "--json", *options]
        for m in machines:
            args += ["--tty", m.tty]
        p, text = self.run_on_terminal(args, (rows, columns))
        # The board, and on the row below it the line of totals (plain
        # text, which may wrap).
        board, totals = text.rsplit("totals: ", 1)
        assert re.fullmatch(r"[^\n]*\n", totals), repr(totals)
        terminal = Terminal(rows, columns)
        terminal.row = rows - 1
        terminal.feed(board)
        records = {r["port"]: r for r in json_output(p.stdout.decode())[0]}
        return p.returncode, records, terminal

    def test_records_on_the_boards_own_terminal_go_above_it(self):
        # Standard output on the same terminal as the board, as the command
        # is most often typed: each record's line stands once, whole, above
        # the board, and the board's rows are its machines' last lines.
        data = image(1500, 24)
        machines = [self.machine("s%d" % i) for i in range(4)]
        rows, columns = 20, 200
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        shown = bytearray()
        reader = threading.Thread(target=lambda: read_all(master, shown))
        reader.start()
        args = ["upgrade", self.package(data)]
        for m in machines:
            args += ["--tty", m.tty]
        p = subprocess.run(self.tool(*args), stdout=slave, stderr=slave, timeout=120,
                           env=dict(os.environ, TERM="xterm"))
        os.close(slave)
        reader.join()
        os.close(master)
        self.assertEqual(p.returncode, 0)
        text = shown.decode("utf-8")
        terminal = Terminal(rows, columns)
        terminal.feed(text)
        self.assertFalse(terminal.wrapped)
        screen = [terminal.line(r) for r in range(rows)]
        records = [line for line in screen if ": ok, VQ-EMU" in line]
        self.assertEqual(sorted(line.split(":")[0] for line in records),
                         sorted(m.tty for m in machines), screen)
        board = [line for line in screen if re.match(r"^\S+: ok: " + DONE, line)]
        self.assertEqual(len(board), len(machines), screen)
        # Every record above every row of the board.
        self.assertLess(max(screen.index(line) for line in records),
                        min(screen.index(line) for line in board), screen)

    def test_the_board_fits_the_terminal(self):
        data = image(1500, 7)
        cases = [
            # rows, columns, machines, of which refused: one row each, or a
            # line of counts and the rows left for the failures first
            (10, 60, 3, 0),
            (6, 50, 8, 1),
            (24, 80, 32, 2),
        ]
        for rows, columns, count, refused in cases:
            with self.subTest(rows=rows, columns=columns, machines=count):
                machines = [self.machine("b%d-%d" % (rows, i)) for i in range(count - refused)]
                machines += [self.machine("r%d-%d" % (rows, i), model="VQ-OTHER")
                             for i in range(refused)]
                rc, records, terminal = self.on_terminal(self.package(data), machines, rows,
                                                         columns)
                self.assertEqual(rc, 1 if refused else 0, records)
                # Each machine's last line, as the board has it before its cut.
                final = {m.tty: "%s: %s: %s" % (m.tty, records[m.tty]["result"],
                                                records[m.tty]["message"]) for m in machines}
                self.assertFalse(terminal.wrapped)
                self.assertEqual(terminal.column, 0)
                fits = count <= rows - 1
                height = count if fits else rows - 1
                board = [terminal.line(r) for r in range(terminal.row - height, terminal.row)]
                if not fits:
                    self.assertTrue(board[0].startswith(
                        "%d machines: %d ok" % (count, count - refused)
                        + (", %d failed" % refused if refused else "")), board[0])
                    board = board[1:]
                owners = []
                for line in board:
                    width = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1
                                for c in line)
                    self.assertLessEqual(width, columns - 1, line)
                    owner = [m for m in machines if line.startswith(m.tty + ":")]
                    self.assertEqual(len(owner), 1, line)
                    self.assertTrue(final[owner[0].tty].startswith(line),
                                    (line, final[owner[0].tty]))
                    owners.append(owner[0])
                if fits:
                    self.assertEqual(owners, machines)
                else:
                    self.assertEqual(len(set(m.tty for m in owners)), len(owners))
                    # The refused machines need a look: they have the rows.
                    self.assertEqual(owners[:refused], machines[-refused:])

    def test_progress_json_is_one_event_a_line_on_standard_error(self):
        data = image(4000, 8)
        machines = [self.machine("j0"), self.machine("j1", model="VQ-OTHER")]
        args = ["upgrade", self.package(data), "--progress-json", "--json"]
        for m in machines:
            args += ["--tty", m.tty]
        rc, out, err = self.run_tool(*args)
        self.assertEqual(rc, 1, err)
        records = {r["port"]: r for r in json_output(out)[0]}
        events = [json.loads(line) for line in err.splitlines()]
        # The totals end standard error as JSON too.
        self.assertEqual(events.pop(), {"totals": json_output(out)[1]})
        order = ["connecting", "identifying", "checking", "transferring", "ending", "ended"]
        for m in machines:
            with self.subTest(machine=m.tty):
                mine = [e for e in events if e["machine"] == m.tty]
                for e in mine:
                    self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"
                                                r"[+-]\d\d:\d\d$")
                    self.assertEqual(set(e) - {"result"},
                                     {"machine", "phase", "percent", "message", "time"})
                phases = [e["phase"] for e in mine]
                self.assertEqual(phases, sorted(phases, key=order.index), phases)
                percents = [e["percent"] for e in mine]
                self.assertEqual(percents, sorted(percents))
                last = mine[-1]
                self.assertEqual([last["phase"], last["result"], last["message"]],
                                 ["ended", records[m.tty]["result"], records[m.tty]["message"]])
        ok = [e for e in events if e["machine"] == machines[0].tty]
        self.assertEqual(sorted(set(e["phase"] for e in ok), key=order.index), order)
        # The transfer's steps, not only its tenths.
        self.assertGreater(len({e["percent"] for e in ok if 0 < e["percent"] < 100}), 10)
        refused = [e for e in events if e["machine"] == machines[1].tty]
        self.assertEqual([e["phase"] for e in refused][-2:], ["checking", "ended"])
        self.assertEqual(refused[-1]["message"], MODEL_MISMATCH)


class Stop(UpgradeCase):
    def test_ctrl_c_sigterm_and_sighup_stop_every_machine_in_the_block_phase(self):
        data = image(30000, 4)  # 235 blocks
        package = self.package(data)
        # A NAK every fifth frame: the records' resends are the frames that
        # carried a block again, whatever the moment of the stop.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                machines = [self.machine("s%s%d" % (sig.name, i), abandon_after_ms=300,
                                         nak_every=5) for i in range(2)]
                args = ["upgrade", package, "--json"]
                for m in machines:
                    args += ["--tty", m.tty]
                p = self.start_tool(*args)
                self.wait_for_progress(p, machines, ": 10% ")
                p.send_signal(sig)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 1, err)
                records, totals = json_output(out.decode())
                records = {r["port"]: r for r in records}
                self.assertEqual([totals["stopped"], totals["reasons"]], [2, {"stopped": 2}])
                for m in machines:
                    r = records[m.tty]
                    self.assertEqual([r["result"], r["reason"], r["message"]],
                                     ["stopped", "stopped", STOPPED])
                    self.assertGreater(r["blocks"], 0)
                    self.assertLess(r["blocks"], r["totalBlocks"])
                    self.assertIsNone(m.received())
                    # Nothing more went to the machine after the stop: it gave
                    # the update up unfinished.
                    harness._wait_for_paths([m.summary_file], 10)
                    s = m.summary()
                    self.assertEqual(s["result"], "abandoned")
                    # The blocks it acknowledged, the answer to the frame on
                    # its way at the stop among them; every frame beyond the
                    # distinct blocks sent is a resend, and a NAK that the
                    # stop left without its resend is none.
                    self.assertEqual(r["blocks"], s["blocks"], (r, s))
                    last_refused = s["frames"] % 5 == 0
                    self.assertEqual(r["resends"], s["frames"] - s["blocks"] - last_refused,
                                     (r, s))

    def test_a_stop_on_a_noisy_line_waits_for_the_answer_not_for_any_byte(self):
        # At 9600 baud a block frame takes 139 ms to reach the machine, and a
        # byte that means nothing comes every few ms meanwhile: the stop,
        # which comes while a frame is on its way, must wait past those bytes
        # for the machine's answer to it, or the record counts one block
        # fewer than the machine kept.
        data = image(6000, 15)  # 47 blocks
        machines = [self.machine("noisy%d" % every, baud=9600, abandon_after_ms=300,
                                 stray_byte="0x3F", noise_every_us=every)
                    for every in (2000, 5000, 9000)]
        args = ["upgrade", self.package(data), "--json"]
        for m in machines:
            args += ["--tty", m.tty]
        p = self.start_tool(*args)
        self.wait_for_progress(p, machines, ": 10% ")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, err)
        records = {r["port"]: r for r in json_output(out.decode())[0]}
        for m in machines:
            with self.subTest(machine=m.name):
                r = records[m.tty]
                self.assertEqual([r["result"], r["reason"]], ["stopped", "stopped"], r)
                harness._wait_for_paths([m.summary_file], 10)
                s = m.summary()
                self.assertEqual(s["result"], "abandoned")
                self.assertGreater(s["blocks"], 0)
                self.assertEqual(r["blocks"], s["blocks"], (r, s))


class Records(UpgradeCase):
    def test_a_record_carries_the_package_the_versions_the_time_the_station_and_the_run(self):
        data = image(3000, 7)
        m = self.machine("rec")
        package = self.package(data)
        log = self.folder / "rec.csv"
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        rc, records = self.upgrade_json(package, [m], "--station-name", "Line 2 bench 4",
                                        "--log", log)
        self.assertEqual(rc, 0)
        r = records[m.tty]
        expected = {
            "label": "", "result": "ok", "reason": "ok", "systemError": "",
            "softwareVersion": "1.00", "softwareVersionBefore": "1.00",
            "softwareVersionAfter": "1.01", "packageFile": package, "packageModel": MODEL,
            "packageHardwareVersion": HARDWARE, "packageSoftwareVersion": "1.01",
            "imageSha256": hashlib.sha256(data).hexdigest(), "station": "Line 2 bench 4"}
        self.assertEqual({k: r[k] for k in expected}, expected)
        # When the machine ended, with its offset from UTC.
        self.assertRegex(r["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        ended = datetime.datetime.fromisoformat(r["time"])
        self.assertTrue(before <= ended <= datetime.datetime.now(datetime.timezone.utc), r["time"])
        self.assertEqual(ended.utcoffset(), datetime.datetime.now().astimezone().utcoffset())
        # The CSV row holds the same, column for column.
        (row,) = csv.DictReader(io.StringIO(log.read_text(encoding="utf-8")))
        for key in ["port", "label", "reason", "softwareVersionBefore", "softwareVersionAfter",
                    "packageFile", "packageModel", "packageHardwareVersion",
                    "packageSoftwareVersion", "imageSha256", "time", "station", "run"]:
            self.assertEqual(row[key], r[key] if key != "port" else m.tty, key)

        # Without a name the station is the host's; every command its own run,
        # shared by its machines.
        machines = [self.machine("r1"), self.machine("r2", software_version="1.10")]
        rc, records = self.upgrade_json(package, machines)
        self.assertEqual(rc, 1)
        a, b = (records[x.tty] for x in machines)
        self.assertEqual([a["station"], a["run"]], [socket.gethostname(), b["run"]])
        self.assertNotEqual(a["run"], r["run"])
        # A declined machine keeps its version: nothing went in.
        self.assertEqual([b["reason"], b["softwareVersionBefore"], b["softwareVersionAfter"]],
                         ["declined_older", "1.10", ""])

    def test_the_time_carries_the_offset_of_the_local_time_zone(self):
        m = self.machine("zones")
        # POSIX zones, west of UTC with a positive number.
        for zone, offset in [("UTC0", "+00:00"), ("NST3:30", "-03:30"), ("IST-5:30", "+05:30"),
                             ("XST-14", "+14:00"), ("YST11", "-11:00")]:
            with self.subTest(zone):
                rc, out, err = self.run_tool("upgrade", "--model-check-only", "--json", "--tty",
                                             m.tty, env=dict(os.environ, TZ=zone))
                self.assertEqual(rc, 0, err)
                (r,), _ = json_output(out)
                self.assertEqual(r["time"][-6:], offset, r["time"])
                ended = datetime.datetime.fromisoformat(r["time"])
                now = datetime.datetime.now(datetime.timezone.utc)
                self.assertLess(abs((now - ended).total_seconds()), 30, r["time"])

    def test_labels_name_the_machines_in_every_record(self):
        data = image(700, 8)
        machines = [self.machine("l1"), self.machine("l2")]
        log = self.folder / "labels.csv"
        rc, out, err = self.run_tool("upgrade", self.package(data), "--tty", machines[0].tty +
                                     "=SN 0042=B", "--tty", machines[1].tty, "--log", log)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("%s [SN 0042=B]: ok, " % machines[0].tty) or
                        lines[1].startswith("%s [SN 0042=B]: ok, " % machines[0].tty), out)
        self.assertTrue(any(line.startswith(machines[1].tty + ": ok, ") for line in lines), out)
        rows = {row["port"]: row["label"]
                for row in csv.DictReader(io.StringIO(log.read_text(encoding="utf-8")))}
        self.assertEqual(rows, {machines[0].tty: "SN 0042=B", machines[1].tty: ""})
        self.assertEqual(unstamped(err.splitlines()[-1]),
                         "totals: 2 ok, 0 unconfirmed, 0 failed, 0 stopped (ok 2)")

    def test_a_row_cut_short_gets_its_line_end_before_the_next_record(self):
        m = self.machine("cut")
        log = self.folder / "cut.csv"
        package = self.package(image(700, 18))
        rc, _, err = self.run_tool("upgrade", package, "--tty", m.tty, "--log", log)
        self.assertEqual(rc, 0, err)
        whole = log.read_bytes()
        log.write_bytes(whole[:-9])  # the last row loses its end
        rc, _, err = self.run_tool("upgrade", package, "--tty", m.tty, "--log", log)
        self.assertEqual(rc, 0, err)
        lines = log.read_bytes().split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        self.assertEqual([len(lines) - 1, lines[1], lines[2].split(b",")[5]],
                         [3, whole.split(b"\r\n")[1][:-7], b"ok"])

    def test_a_text_that_a_spreadsheet_would_run_goes_into_the_csv_behind_a_quote(self):
        # Labels and the station name as typed: a field that begins with =,
        # +, - or @ is a formula to a spreadsheet; the CSV keeps it text
        # behind a ', the JSON keeps it as it is.
        labels = ['=HYPERLINK("http://x","y")', "+1", "-2", "@SUM(A1)", "SN=3"]
        machines = [self.machine("f%d" % i) for i in range(len(labels))]
        log = self.folder / "formulas.csv"
        args = ["upgrade", self.package(image(700, 16)), "--json", "--log", log,
                "--station-name", "=cmd|' /C calc'!A0"]
        for m, label in zip(machines, labels):
            args += ["--tty", m.tty + "=" + label]
        rc, out, err = self.run_tool(*args)
        self.assertEqual(rc, 0, err)
        records, _ = json_output(out)
        self.assertEqual(sorted(r["label"] for r in records), sorted(labels))
        self.assertEqual({r["station"] for r in records}, {"=cmd|' /C calc'!A0"})
        rows = list(csv.DictReader(io.StringIO(log.read_text(encoding="utf-8"))))
        self.assertEqual(sorted(row["label"] for row in rows),
                         sorted("'" + l if l[0] in "=+-@" else l for l in labels))
        self.assertEqual({row["station"] for row in rows}, {"'=cmd|' /C calc'!A0"})

    def test_a_log_that_fails_during_the_run_exits_2_and_the_record_still_goes_out(self):
        m = self.machine("full")
        log = self.folder / "full.csv"
        header = len(CSV_HEADER) + 2

        def small_files():
            # The header fits, a row no more; the write fails instead of
            # ending the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (header + 40, header + 40))

        p = subprocess.run(self.tool("upgrade", self.package(image(700, 14)), "--tty", m.tty,
                                     "--log", log), capture_output=True, timeout=120,
                           preexec_fn=small_files)
        err = p.stderr.decode("utf-8")
        self.assertEqual(p.returncode, 2, err)
        self.assertRegex(p.stdout.decode("utf-8"), "^%s: ok, " % re.escape(m.tty))
        self.assertIn("mubtool: cannot write the record of %s to the log %s: File too large"
                      % (m.tty, log), err)
        self.assertEqual(log.read_text(encoding="utf-8").splitlines()[0], CSV_HEADER)
        self.assertEqual(m.received(), padded(image(700, 14)))

    def test_a_kill_keeps_the_records_of_the_machines_that_have_ended(self):
        # The same package into a machine on a fast line and one on a slow
        # one: the fast one ends within a second, the slow one after many.
        data = image(3000, 9)
        fast = self.machine("fast")
        slow = self.machine("slow", baud=4800)
        log = self.folder / "kill.csv"
        p = self.start_tool("upgrade", self.package(data), "--json", "--log", log,
                            "--tty", fast.tty, "--tty", slow.tty)
        first = json.loads(p.stdout.readline())
        self.assertEqual([first["port"], first["result"]], [fast.tty, "ok"])
        # The row is on the disk before the line is out.
        rows = list(csv.DictReader(io.StringIO(log.read_text(encoding="utf-8"))))
        self.assertEqual([(row["port"], row["result"], row["run"]) for row in rows],
                         [(fast.tty, "ok", first["run"])])
        self.assertIsNone(slow.received())
        p.kill()
        out, _ = p.communicate(timeout=30)
        self.assertEqual([p.returncode, out], [-signal.SIGKILL, b""])
        rows = list(csv.DictReader(io.StringIO(log.read_text(encoding="utf-8"))))
        self.assertEqual([row["port"] for row in rows], [fast.tty])
        self.assertEqual(fast.received(), padded(data))


class Reasons(UpgradeCase):
    ROWS = [
        # reason, machine settings, result, message (start)
        ("ok", {}, "ok", DONE),
        ("unconfirmed", {"garble_ack_at": 5}, "unconfirmed", DONE),
        ("refused_model", {"model": "VQ-OTHER"}, "failed", MODEL_MISMATCH),
        ("refused_hardware", {"hardware_version": "2.0"}, "failed", HARDWARE_MISMATCH),
        ("declined_same", {"software_version": "1.01"}, "failed", SAME_DECLINED),
        ("declined_older", {"software_version": "1.10"}, "failed", OLDER_DECLINED),
        ("not_found", {"silent": 1}, "failed", SCAN_TIMED_OUT),
        # The line itself goes (its pair ends, or its server) once the
        # blocks go out.
        ("link_lost", {"baud": 9600}, "failed", DEVICE_LOST),
        ("timeout", {"fall_silent_at": 5}, "failed", TIMED_OUT),
        ("checksum", {"eot_at": 5}, "failed", CHECKSUM),
        ("too_large", {"can_at": 5}, "failed", TOO_LARGE),
        # The line goes while the search probes a machine that never
        # answers, and its device with it: the tty is gone, or the server
        # and the next connect to it is refused.
        ("port_error", {"silent": 1}, "failed", SCAN_TIMED_OUT),
    ]
    # The system's cause beside the window's text that speaks of USB, when
    # the line goes (patterns): the tty's and a server's. ser2net, ended,
    # resets a connection whose bytes it has not read yet.
    CAUSES = {"--tty": {"port_error": "No such file or directory",
                        "link_lost": "the line was lost"},
              "--tcp": {"port_error": "Connection refused",
                        "link_lost": "connection closed by the server"},
              "--rfc2217": {"port_error": "Connection refused",
                            "link_lost": "(connection closed by the server|"
                                         "Connection reset by peer)"}}

    def test_each_reason_from_the_machine_that_causes_it(self):
        self.each_reason("--tty")

    def test_each_reason_over_a_network_serial_server(self):
        self.each_reason("--tcp")

    def each_reason(self, kind):
        # One command, one machine per row, all at once.
        data = image(2000, 10)  # 16 blocks
        rows = self.ROWS
        machines = {reason: self.machine(reason, kind == "--tcp", kind == "--rfc2217", **settings)
                    for reason, settings, _, _ in rows}
        args = ["upgrade", self.package(data), "--json"]
        for reason, m in machines.items():
            args += m.option(reason)
        p = self.start_tool(*args)
        cut = {"link_lost": "% ", "port_error": "联机中"}
        for raw in p.stderr:
            line = progress_line(raw)
            for reason, shows in list(cut.items()):
                m = machines[reason]
                if line.startswith(m.port + ": ") and shows in line:
                    (m.server or m.pair).stop()
                    del cut[reason]
            if not cut:
                break
        out, err = p.communicate(timeout=60)
        err = err.decode("utf-8")
        self.assertEqual(p.returncode, 1, err)
        records, totals = json_output(out.decode("utf-8"))
        records = {r["label"]: r for r in records}
        for reason, _, result, message in rows:
            with self.subTest(reason):
                r = records[reason]
                self.assertEqual([r["port"], r["reason"], r["result"]],
                                 [machines[reason].port, reason, result], r)
                self.assertTrue(r["message"].startswith(message), r)
                self.assertEqual(bool(r["systemError"]), reason in ("link_lost", "port_error"), r)
        self.assertEqual([totals["ok"], totals["unconfirmed"], totals["failed"]],
                         [1, 1, len(rows) - 2])
        self.assertEqual(totals["reasons"], {reason: 1 for reason, _, _, _ in rows})
        for reason, cause in self.CAUSES[kind].items():
            self.assertRegex(records[reason]["systemError"],
                             "^%s: %s$" % (re.escape(machines[reason].address), cause))
        summary = unstamped(err.splitlines()[-1])
        self.assertEqual(summary, "totals: 1 ok, 1 unconfirmed, 10 failed, 0 stopped (" +
                         ", ".join("%s 1" % reason for reason, _, _, _ in rows) + ")")
        # What went through the line came out byte for byte.
        self.assertEqual(machines["ok"].received(), padded(data))

    def test_the_summary_names_the_ports_cause(self):
        m = self.machine("gone", silent=1)
        p = self.start_tool("upgrade", self.package(image(300, 11)), "--tty", m.tty)
        self.wait_for_progress(p, [m], "联机中")
        m.pair.stop()
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, err)
        self.assertRegex(out.decode("utf-8"), "^%s: failed, \\d+\\.\\d{3} s, 0/3 blocks, 0 resends, "
                         "port_error \\(%s: No such file or directory\\): %s\n$"
                         % (re.escape(m.tty), re.escape(m.tty), SCAN_TIMED_OUT))


class TcpServers(UpgradeCase):
    """Machines behind network serial servers (--tcp HOST:PORT): a socat
    server in front of a machine's tty, or a server that fails on
    purpose (tcp_faults)."""

    def fault_server(self, mode, count=None, relay=None):
        server = tcp_faults.FaultServer(mode, count, relay).start()
        self.addCleanup(server.stop)
        return server

    def test_a_machine_behind_a_server_is_upgraded_beside_one_on_a_tty(self):
        data = image(3000, 20)  # 24 blocks
        served = self.machine("served", over_tcp=True)
        local = self.machine("local")
        log = self.folder / "tcp.csv"
        rc, out, err = self.run_tool("upgrade", self.package(data), "--json", "--log", log,
                                     *served.option("SN 7=A"), *local.option())
        self.assertEqual(rc, 0, err)
        records = {r["port"]: r for r in json_output(out)[0]}
        self.assertEqual(set(records), {"tcp:" + served.server.address, local.tty})
        r = records[served.port]
        self.assertEqual([r["label"], r["result"], r["reason"], r["systemError"], r["model"],
                          r["softwareVersionAfter"], r["blocks"], r["totalBlocks"]],
                         ["SN 7=A", "ok", "ok", "", MODEL, "1.01", 24, 24])
        self.assertEqual(records[local.tty]["result"], "ok")
        self.assertEqual(served.received(), padded(data))
        self.assertEqual(local.received(), padded(data))
        self.assertIn("%s: 50%% " % served.port, err)
        rows = csv.DictReader(io.StringIO(log.read_text(encoding="utf-8")))
        self.assertEqual(sorted((row["port"], row["label"], row["result"]) for row in rows),
                         sorted([(served.port, "SN 7=A", "ok"), (local.tty, "", "ok")]))

    def test_each_fault_of_a_server_ends_in_its_reason(self):
        data = image(3000, 21)  # 24 blocks
        # The identity takes a few dozen bytes of the tool's; the 600th is
        # inside the fifth block frame.
        cut = 600
        silent = self.machine("silent", over_tcp=True, silent=1)
        relayed = self.machine("relayed")
        closing = self.fault_server("close-after", cut, relay=relayed.tty)
        addresses = {"silent": silent.server.address,
                     "stalled": "127.0.0.1:%d" % self.fault_server("stall").port,
                     "closed": "127.0.0.1:%d" % closing.port}
        # The refusing server last: the port it gives back is not to be
        # taken by another one.
        addresses["refused"] = "127.0.0.1:%d" % self.fault_server("refuse").port
        rows = [
            # label, reason, message (start), the system's cause after the
            # address
            ("refused", "port_error", SCAN_TIMED_OUT, ": Connection refused"),
            # Accepted, and the machine behind it never answers.
            ("silent", "not_found", SCAN_TIMED_OUT, None),
            # Accepted, and nothing is ever read or answered.
            ("stalled", "not_found", SCAN_TIMED_OUT, None),
            # Ended in the middle of a frame, whose rest the server has not
            # read: the system resets the connection.
            ("closed", "link_lost", DEVICE_LOST, ": Connection reset by peer"),
        ]
        args = ["upgrade", self.package(data), "--json", "--wait", "1.5"]
        for label, _, _, _ in rows:
            args += ["--tcp", "%s=%s" % (addresses[label], label)]
        rc, out, err = self.run_tool(*args)
        self.assertEqual(rc, 1, err)
        records = {r["label"]: r for r in json_output(out)[0]}
        harness.check_server_faults(self, records, addresses, rows)
        # The probes went through the server to the silent machine.
        self.assertTrue(silent.contacted())
        # The machine behind the closing server identified itself and took
        # blocks, until the server ended the connection in the middle of a
        # frame.
        r = records["closed"]
        self.assertEqual([r["model"], closing.relayed], [MODEL, cut], r)
        self.assertTrue(0 < r["blocks"] < 24, r)
        self.assertIsNone(relayed.received())

    def test_the_servers_port_runs_at_the_rate_of_baud(self):
        # The network only adds delay: an answer sooner than its frame and
        # itself take on the server's line at the rate of --baud is not that
        # frame's, however fast the network hands it over; an answer at the
        # machine's pace is never doubted.
        data = image(2000, 23)  # 16 blocks
        rows = [
            # name, the machine's settings, --baud, result
            ("an ACK as the frame's first byte reaches the machine",
             {"stray_during_at": 3, "stray_byte": "0x06", "silent_at": 3}, "115200",
             "unconfirmed"),
            # Every answer comes sooner than a frame takes at 9600.
            ("a server's port faster than --baud says", {}, "9600", "unconfirmed"),
            ("a slow line at its own rate", {"baud": 9600}, "9600", "ok"),
        ]
        for name, settings, baud, result in rows:
            with self.subTest(name):
                m = self.machine("rate%s-%d" % (baud, len(settings)), over_tcp=True, **settings)
                rc, records = self.upgrade_json(self.package(data), [m], "--baud", baud)
                r = records[m.port]
                self.assertEqual([rc, r["result"], r["blocks"]],
                                 [0 if result == "ok" else 1, result, 16], r)
                self.assertEqual(r["message"].endswith(ANSWER_LOST), result != "ok", r)

    def test_a_server_named_wrong_or_twice_exits_2_before_any_machine(self):
        self.server_named_wrong_or_twice("--tcp")

    def server_named_wrong_or_twice(self, kind):
        """The preflight of a machine behind a server that kind names (--tcp
        here, --rfc2217 in rfc2217_test.py)."""
        m = self.machine("untouched", over_tcp=kind == "--tcp", rfc2217=kind == "--rfc2217")
        port = m.server.port
        package = self.package(image(300, 22))
        nowhere = "no-such-server.invalid"
        with self.assertRaises(socket.gaierror) as resolved:
            socket.getaddrinfo(nowhere, port, type=socket.SOCK_STREAM)
        named = kind[2:]
        cases = [
            # what, arguments, the cause on standard error
            ("a name that does not resolve", [kind, "%s:%d" % (nowhere, port)],
             "%s:%d: %s" % (nowhere, port, resolved.exception.strerror)),
            ("the address in short", [kind, "127.1:%d" % port],
             "%s:127.1:%d and %s:127.0.0.1:%d are the same device" % (named, port, named, port)),
            # One server, whether the tool speaks to it raw or over RFC 2217
            # (the later named first).
            ("the server raw and over RFC 2217",
             ["--rfc2217" if kind == "--tcp" else "--tcp", "127.0.0.1:%d" % port],
             "rfc2217:127.0.0.1:%d and tcp:127.0.0.1:%d are the same device" % (port, port)),
        ]
        # localhost stands for 127.0.0.1 where that is the first address it
        # resolves to.
        first = socket.getaddrinfo("localhost", port, type=socket.SOCK_STREAM)[0][4][0]
        if first == "127.0.0.1":
            cases.append(("the server's name and its address", [kind, "localhost:%d" % port],
                          "%s:localhost:%d and %s:127.0.0.1:%d are the same device"
                          % (named, port, named, port)))
        for what, extra, cause in cases:
            with self.subTest(what):
                rc, out, err = self.run_tool("upgrade", package, *m.option(), *extra)
                self.assertEqual([rc, out], [2, ""], err)
                self.assertIn("mubtool: " + cause, err)
                self.assertNotIn("usage", err)
                self.assertFalse(m.contacted(), what)
        # The machine was there all along.
        rc, _, err = self.run_tool("upgrade", package, *m.option())
        self.assertEqual(rc, 0, err)
        self.assertTrue(m.contacted())


class Counts(UpgradeCase):
    def test_blocks_and_resends_as_the_machine_saw_them(self):
        data = image(8000, 12)  # 63 blocks
        naks = self.machine("nak5", nak_every=5, abandon_after_ms=300)
        silent = self.machine("silent30", fall_silent_at=30, abandon_after_ms=300)
        rc, records = self.upgrade_json(self.package(data), [naks, silent])
        self.assertEqual(rc, 1)
        harness._wait_for_paths([naks.summary_file], 10)
        # Frame 55 is the eleventh NAK, one more than the transfer allows:
        # 44 blocks kept, and the ten NAKs before it each had its resend.
        r, s = records[naks.tty], naks.summary()
        self.assertEqual([r["reason"], r["blocks"], r["resends"]], ["timeout", 44, 10])
        self.assertEqual([s["blocks"], s["frames"], s["naks"]], [44, 55, 11])
        # Silent from frame 30 on: 29 blocks, frame 30 sent three times more.
        r = records[silent.tty]
        self.assertEqual([r["reason"], r["blocks"], r["resends"]], ["timeout", 29, 3])


class Preflight(UpgradeCase):
    def test_a_cause_found_before_any_machine_exits_2_naming_it(self):
        m = self.machine("untouched")
        package = self.package(image(300, 13))
        regular = self.folder / "regular.txt"
        regular.write_text("not a terminal")
        link = self.folder / "another-name"
        link.symlink_to(m.tty)
        # The bin folder's deployment file without one of its lines.
        deploy = (harness.bin_dir() / "deploy.ini").read_bytes().splitlines()
        no_tag, no_key = self.folder / "no-tag.ini", self.folder / "no-key.ini"
        for path, key in ((no_tag, b"DeviceTag="), (no_key, b"PackageKey=")):
            path.write_bytes(b"\r\n".join(line for line in deploy if not line.startswith(key)))
        old_log = self.folder / "old.csv"
        old_log.write_text("time,port,model,hardwareVersion,softwareVersion,result,message,"
                           "elapsedSeconds,blocks,totalBlocks,resends\r\n")
        name = Path(m.tty).name
        fifo = self.folder / "log.fifo"
        os.mkfifo(fifo)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        terminal = os.ttyname(slave)
        cases = [
            # what, arguments, the cause on standard error, working folder
            ("a tty that does not exist", ["--tty", self.folder / "nothing"],
             "%s: No such file or directory" % (self.folder / "nothing"), None),
            ("/dev/null", ["--tty", "/dev/null"],
             "/dev/null: not a terminal (Inappropriate ioctl for device)", None),
            ("a regular file", ["--tty", regular],
             "%s: not a terminal (Inappropriate ioctl for device)" % regular, None),
            ("a link and its target", ["--tty", link],
             "%s and %s are the same device" % (link, m.tty), None),
            ("./x and x", ["--tty", "./" + name], "./%s and %s are the same device" % (name, name),
             self.folder),
            ("the pair's own name and the device", ["--tty", os.path.realpath(m.tty)],
             "%s and %s are the same device" % (os.path.realpath(m.tty), m.tty), None),
            ("a deployment file without DeviceTag", ["--deploy", no_tag],
             "the deployment file %s has no DeviceTag" % no_tag, None),
            ("a deployment file without PackageKey", ["--deploy", no_key],
             "the deployment file %s has no PackageKey" % no_key, None),
            ("a log in a folder that does not exist", ["--log", self.folder / "no" / "log.csv"],
             "cannot open the log %s: No such file or directory" % (self.folder / "no" / "log.csv"),
             None),
            ("a log that is a folder", ["--log", self.folder],
             "cannot open the log %s: Is a directory" % self.folder, None),
            ("a log of other columns", ["--log", old_log],
             "the log %s has other columns" % old_log, None),
            ("a log that is a pipe", ["--log", fifo],
             "the log %s is not a regular file" % fifo, None),
            ("a log that is a terminal", ["--log", terminal],
             "the log %s is not a regular file" % terminal, None),
            ("a log that is a device", ["--log", "/dev/full"],
             "the log /dev/full is not a regular file", None),
            # The operator's texts go into the records whole, or not at all.
            ("a label with a line break", ["--tty", "/dev/null=A-1\nB"],
             "the label of /dev/null holds a control character (0x0A)", None),
            ("a label with an escape sequence", ["--tty", "/dev/null=\x1b[2J"],
             "the label of /dev/null holds a control character (0x1B)", None),
            ("a station name with a tab", ["--station-name", "line\t3"],
             "--station-name holds a control character (0x09)", None),
            ("a label that is not UTF-8", ["--tty", os.fsdecode(b"/dev/null=A\xff")],
             "the label of /dev/null is not UTF-8", None),
            ("a station name that is not UTF-8", ["--station-name", os.fsdecode(b"\xe5\x8d")],
             "--station-name is not UTF-8", None),
        ]
        for what, extra, cause, cwd in cases:
            with self.subTest(what):
                first = ["--tty", name if cwd else m.tty]
                rc, out, err = self.run_tool("upgrade", package, *first, *extra, cwd=cwd)
                self.assertEqual([rc, out], [2, ""], err)
                self.assertIn("mubtool: " + cause, err)
                self.assertNotIn("usage", err)
                self.assertFalse(m.contacted(), what)
        # The old log is left as it was.
        self.assertEqual(old_log.read_text().count("\n"), 1)
        # The machine was there all along.
        rc, _, err = self.run_tool("upgrade", package, "--tty", m.tty)
        self.assertEqual(rc, 0, err)
        self.assertTrue(m.contacted())


class BadUsage(UpgradeCase):
    def test_bad_usage_exits_2_with_the_usage(self):
        package = self.package(image(200, 5))
        cases = [
            ("no operand", ["upgrade", "--tty", "/dev/null"]),
            ("no machine", ["upgrade", package]),
            ("two packages", ["upgrade", package, package, "--tty", "/dev/null"]),
            ("unknown option", ["upgrade", package, "--tty", "/dev/null", "--fast"]),
            ("a COM port on Linux", ["upgrade", package, "--port", "3"]),
            ("USB on Linux", ["upgrade", package, "--usb"]),
            ("a rate not in the list", ["upgrade", package, "--tty", "/dev/null", "--baud", "12345"]),
            ("a rate without value", ["upgrade", package, "--tty", "/dev/null", "--baud"]),
            ("a tty twice", ["upgrade", package, "--tty", "/dev/null", "--tty", "/dev/null"]),
            ("an empty log name", ["upgrade", package, "--tty", "/dev/null", "--log", ""]),
        ]
        # A network serial server's address without its port or its host, or with a
        # port out of range.
        cases += [(kind + " " + form, ["upgrade", package, kind, form])
                  for form in ("host", ":1", "h:0", "h:70000") for kind in ("--tcp", "--rfc2217")]
        for name, args in cases:
            with self.subTest(name):
                rc, out, err = self.run_tool(*args)
                self.assertEqual([rc, out], [2, ""], err)
                self.assertIn("usage: mubtool", err)
                for kind in ("--tcp", "--rfc2217"):
                    if kind in args:
                        self.assertIn("mubtool: %s takes " % kind, err)

    def test_a_package_the_loader_refuses_exits_1_before_any_machine(self):
        bad = self.folder / "bad.mub"
        bad.write_bytes(b"not a package at all")
        m = self.machine("untouched")
        rc, out, err = self.run_tool("upgrade", bad, "--tty", m.tty)
        self.assertEqual([rc, out], [1, ""], err)
        self.assertNotIn("usage", err)
        self.assertIsNone(m.summary())


if __name__ == "__main__":
    unittest.main()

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
import io
import json
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

import harness

MODEL, HARDWARE = "VQ-EMU", "1.0"
DONE = "升级完成！"
MODEL_MISMATCH = "型号不匹配！请选择正确的文件。"
TIMED_OUT = "升级失败！！！通讯超时。"
SAME_DECLINED = "软件版本相同！您取消了本次更新。"
OLDER_DECLINED = "升级文件是旧版本！您取消了本次更新。"
STOPPED = "升级被停止！"
INFO_READ = "机器信息读取成功！"
ANSWER_LOST = "注意：有数据块的应答丢失，机器可能重复写入了数据块，请再升级一次。"
BLOCK = 128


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


def json_output(out):
    """The records of a --json run and the totals object of its last line."""
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines and list(lines[-1]) == ["totals"], out
    return lines[:-1], lines[-1]["totals"]


class Machine:
    """machine_emulator on one end of a socat pair; the tool's end is tty."""

    def __init__(self, folder, name, **settings):
        self.folder = Path(folder)
        self.out = self.folder / (name + ".bin")
        self.summary_file = self.folder / (name + ".json")
        config = {"baud": 115200, "model": MODEL, "hardware_version": HARDWARE,
                  "software_version": "1.00", "image_out": self.out,
                  "summary_out": self.summary_file}
        config.update(settings)
        self.pair = harness.SerialPair(folder, name)
        self.tty = str(self.pair.host)
        cfg = self.folder / (name + ".cfg")
        cfg.write_text(harness.machine_config(config), encoding="utf-8")
        self.emulator = harness.MachineEmulator(cfg, self.pair.machine, self.folder / (name + ".log"))

    def received(self):
        return self.out.read_bytes() if self.out.exists() else None

    def summary(self):
        return json.loads(self.summary_file.read_text()) if self.summary_file.exists() else None

    def stop(self):
        self.emulator.stop()
        self.pair.stop()


class UpgradeCase(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="mubtool-upgrade-"))
        self.machines = []

    def tearDown(self):
        for m in self.machines:
            m.stop()

    def machine(self, name, **settings):
        m = Machine(self.folder, name, **settings)
        self.machines.append(m)
        return m

    def package(self, data, software="1.01", model=MODEL):
        path = self.folder / ("p-%s-%d.mub" % (software, len(data)))
        path.write_bytes(harness.package_file(model, HARDWARE, software, data))
        return str(path)

    def tool(self, *args):
        return [str(harness.bin_dir() / "mubtool"), *map(str, args)]

    def run_tool(self, *args):
        p = subprocess.run(self.tool(*args), capture_output=True, timeout=120)
        return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")

    def upgrade_json(self, package, machines, *options):
        """Runs the upgrade with --json; the exit code and {tty: record}."""
        args = ["upgrade", package, "--json", *options]
        for m in machines:
            args += ["--tty", m.tty]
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
        # The progress went to standard error as plain lines.
        self.assertIn("%s: 90%% " % m.tty, err)
        rows = list(csv.reader(io.StringIO(log.read_text(encoding="utf-8"))))
        self.assertEqual(rows[0], ["time", "port", "model", "hardwareVersion", "softwareVersion",
                                   "result", "message", "elapsedSeconds", "blocks",
                                   "totalBlocks", "resends", "label", "reason",
                                   "softwareVersionBefore", "softwareVersionAfter", "systemError",
                                   "packageFile", "packageModel", "packageHardwareVersion",
                                   "packageSoftwareVersion", "imageSha256", "station", "run",
                                   "dryRun"])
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
        master, slave = pty.openpty()
        shown = bytearray()
        reader = threading.Thread(target=lambda: read_all(master, shown))
        reader.start()
        p = subprocess.run(self.tool(*args), stdout=subprocess.PIPE, stderr=slave, timeout=120,
                           env=dict(os.environ, TERM="xterm"))
        os.close(slave)
        reader.join()
        os.close(master)
        self.assertEqual(p.returncode, 0, shown)
        text = shown.decode("utf-8")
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


class Stop(UpgradeCase):
    def test_ctrl_c_in_the_block_phase_stops_every_machine(self):
        data = image(30000, 4)  # 235 blocks
        machines = [self.machine("s%d" % i, abandon_after_ms=300) for i in range(2)]
        args = ["upgrade", self.package(data), "--json"]
        for m in machines:
            args += ["--tty", m.tty]
        p = subprocess.Popen(self.tool(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = set()
        for raw in p.stderr:
            line = raw.decode("utf-8")
            for m in machines:
                if line.startswith(m.tty + ": 10% "):
                    seen.add(m.tty)
            if len(seen) == len(machines):
                break
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, err)
        records = {r["port"]: r for r in json_output(out.decode())[0]}
        for m in machines:
            r = records[m.tty]
            self.assertEqual([r["result"], r["message"]], ["stopped", STOPPED])
            self.assertGreater(r["blocks"], 0)
            self.assertLess(r["blocks"], r["totalBlocks"])
            self.assertIsNone(m.received())
            # Nothing more went to the machine after the stop: it gave the
            # update up unfinished.
            harness._wait_for_paths([m.summary_file], 10)
            self.assertEqual(m.summary()["result"], "abandoned")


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
        for name, args in cases:
            with self.subTest(name):
                rc, out, err = self.run_tool(*args)
                self.assertEqual([rc, out], [2, ""], err)
                self.assertIn("usage: mubtool", err)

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

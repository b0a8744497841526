"""Upgrades and model detections in the real program under Wine, driven
through its window, against the emulated machine: behind the stand-in
BridgeMini.dll (USB) and behind a COM port (machine_emulator on a socat
pseudo-terminal pair). The packages are made by tests/package/make_fixtures.py,
without the program's code."""
import random
import time

import harness
from harness import (ASK_OLDER, ASK_SAME, CAPTION, CHECKSUM_ERROR, COM_CONNECTING, CONNECTED, DETECT,
                     DEVICE_LOST, DEVICE_LOST_BOX, ECHO_FAILED, HARDWARE_MISMATCH, MODEL_MISMATCH,
                     OK, OLDER_DECLINED, QUERY_FAILED, QUERY_FAILED_BOX, SAME_DECLINED, STOP,
                     STOPPED, TIMED_OUT, TOO_LARGE, TOO_LARGE_OR_CHECKSUM, UPGRADE, USB_NO_DEVICE,
                     YES_NO, completed_log)

# COM ports of these tests: the machine answers on COM21; COM22 opens and
# never answers.
MACHINE_PORT, SILENT_PORT = 21, 22

# The package, and a machine it fits: the same model and hardware version,
# a software version that is another text of the same number (no question).
MODEL, HARDWARE, SOFTWARE = "VQ-2000点钞机", "HW1.2", "1.10"
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.1"}
# 15 whole blocks and 80 bytes: the last block is filled up with 0xFF.
IMAGE = bytes(random.Random(7).randrange(256) for _ in range(2000))
WRITTEN = IMAGE + b"\xff" * 48

BOTH, USB = ("USB", "COM"), ("USB",)


# Upgrades that complete: (name, modes, the machine's settings over MACHINE,
# questions and answers, the message area afterwards).
COMPLETING = [
    ("fitting machine", BOTH, {}, [], completed_log(0)),
    ("same version, operator goes on", USB, {"software_version": SOFTWARE},
     [(ASK_SAME, "yes")], completed_log(0)),
    ("older package, operator goes on", USB, {"software_version": "1.2"},
     [(ASK_OLDER, "yes")], completed_log(0)),
    ("a silent frame is sent again, and the answer it lost is reported", USB, {"silent_at": 3}, [],
     completed_log(1, answer_lost=True)),
    ("three corrupt answers and nine wrong echoes are retried", USB,
     {"corrupt_answers": "P:3", "corrupt_kind": "length", "wrong_echo_answers": 9}, [],
     completed_log(0)),
]

# Upgrades that fail: (name, modes, the machine's settings over MACHINE,
# questions and answers, the message area afterwards, the error box or None).
FAILING = [
    ("hardware mismatch", BOTH, {"hardware_version": "HW1.3"}, [],
     HARDWARE_MISMATCH, HARDWARE_MISMATCH),
    ("model mismatch", USB, {"model": "VQ-3000点钞机"}, [], MODEL_MISMATCH, MODEL_MISMATCH),
    ("same version declined", BOTH, {"software_version": SOFTWARE}, [(ASK_SAME, "no")],
     SAME_DECLINED, None),
    ("older package declined", USB, {"software_version": "1.2"}, [(ASK_OLDER, "no")],
     OLDER_DECLINED, None),
    ("four corrupt answers to a query", USB, {"corrupt_answers": "F:4"}, [],
     QUERY_FAILED, QUERY_FAILED_BOX),
    ("ten wrong tag echoes", BOTH, {"wrong_echo_answers": 10}, [], ECHO_FAILED, ECHO_FAILED),
    ("four NAKs in a row", BOTH, {"nak_at": "2,3,4,5"}, [], TIMED_OUT, TIMED_OUT),
    ("eleven failures in all", USB, {"nak_every": 2}, [], TIMED_OUT, TIMED_OUT),
    ("image larger than the flash", USB, {"flash_capacity": "1K"}, [],
     TOO_LARGE, TOO_LARGE_OR_CHECKSUM),
    ("checksum error", USB, {"eot_at": 2}, [], CHECKSUM_ERROR, TOO_LARGE_OR_CHECKSUM),
    ("machine unplugged during the transfer", USB, {"unplug_at": 3}, [],
     DEVICE_LOST, DEVICE_LOST_BOX),
]


class Upgrade(harness.E2ETestCase):
    def start_tool(self, mode, machine=None, configured=None, **station):
        """The tool in a fresh folder with the package and cfg.ini (Port
        configured), the machine (MACHINE with these settings over it)
        behind the link; over COM without settings nothing answers.
        station: where the machine answers and which ports stay silent or
        unmapped (see harness.Station)."""
        if configured is None:
            configured = "USB" if mode == "USB" else "COM%d" % MACHINE_PORT
        work = self.work_folder(exe="mubflash.exe", files=[
            ("cfg.ini", harness.cfg_ini(port=configured, count="7")),
            ("firmware.mub", harness.package_file(MODEL, HARDWARE, SOFTWARE, IMAGE))])
        station.setdefault("port", MACHINE_PORT)
        if machine is not None or mode == "USB":
            station["machine"] = dict(MACHINE, **(machine or {}))
        machine_station = self.station(work, mode, **station)
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        return work, machine_station, program, d

    def answer_questions(self, d, questions):
        for question, answer in questions:
            self.assertEqual(d.msgbox(20000), (CAPTION, question))
            self.assertEqual([t for _, t in d.msg_buttons()], YES_NO)
            d.answer(answer)

    def wait_without_box(self, d, timeout_s):
        """Waits until 1029 shows its idle caption again; a message box on
        the way fails the test with its text."""
        deadline = time.monotonic() + timeout_s
        while d.text(1029) != UPGRADE:
            box = d.box_within(200)
            if box:
                self.fail("box %r, message area %r" % (box[1], d.text(1016)))
            self.assertLess(time.monotonic(), deadline, "the run did not end")

    def test_upgrades_that_complete(self):
        for name, modes, machine, questions, log in COMPLETING:
            for mode in modes:
                with self.case(name, mode=mode):
                    self.run_completing(mode, machine, questions, log)

    def run_completing(self, mode, machine, questions, log):
        work, station, program, d = self.start_tool(mode, machine)
        harness.load_package(d, work / "firmware.mub")
        self.start_upgrade(d)
        self.answer_questions(d, questions)
        self.wait_without_box(d, 60)
        self.assertRegex(d.text(1016), log)
        self.assertEqual(d.focus(), 1029)
        self.assert_idle(d)
        self.assertEqual(d.text(1026), "8")
        self.assert_no_box(d)
        self.assertEqual(station.received(), WRITTEN)
        summary = station.summary()
        self.assertEqual(summary["result"], "completed")
        # The loader's identity questions were answered from the package.
        self.assertEqual(summary["identity"], {"M": MODEL, "P": HARDWARE, "F": SOFTWARE})
        self.close_tool(d, program)
        stored = harness.read_cfg_ini(work)
        self.assertEqual(stored["FilePath"].lower(),
                         harness.windows_path(work / "firmware.mub").lower())
        self.assertEqual((stored["Port"], stored["BaudRate"], stored["Count"]),
                         ("USB" if mode == "USB" else "COM%d" % MACHINE_PORT, "57600", "8"))

    def test_upgrades_that_fail(self):
        for name, modes, machine, questions, log, box in FAILING:
            for mode in modes:
                with self.case(name, mode=mode):
                    self.run_failing(mode, machine, questions, log, box)

    def run_failing(self, mode, machine, questions, log, box):
        work, station, program, d = self.start_tool(mode, machine)
        harness.load_package(d, work / "firmware.mub")
        self.start_upgrade(d)
        self.answer_questions(d, questions)
        if box is not None:
            self.assertEqual(d.msgbox(30000), (CAPTION, box))
            self.assertEqual([t for _, t in d.msg_buttons()], OK)
            self.assertEqual(d.text(1016), log)
            d.answer("ok")
        d.wait_text(1029, UPGRADE, 30000)
        self.assertEqual(d.text(1016), log)
        self.assertEqual(d.focus(), 1029)
        self.assert_idle(d)
        self.assert_no_box(d)
        self.assertEqual(d.text(1026), "7")
        self.assertIsNone(station.received())
        self.close_tool(d, program)

    def test_scan_finds_the_answering_port_and_stores_it(self):
        # The configured COM22 opens and never answers, COM1 is not there,
        # COM2 answers. The run ends at the version question, so that this
        # case is about finding the port.
        work, station, program, d = self.start_tool(
            "COM", {"software_version": SOFTWARE}, configured="COM%d" % SILENT_PORT,
            port=2, silent=(SILENT_PORT,), unmapped=(1,))
        harness.load_package(d, work / "firmware.mub")
        self.start_upgrade(d)
        self.answer_questions(d, [(ASK_SAME, "no")])
        d.wait_text(1029, UPGRADE, 30000)
        self.assertEqual(d.text(1016), SAME_DECLINED)
        self.assertEqual(d.text(1010), MODEL)
        self.close_tool(d, program)
        self.assertEqual(harness.read_cfg_ini(work)["Port"], "COM2")

    def test_model_detection_shows_the_machine(self):
        # USB without a package, COM with one: the upgrade button follows.
        for mode, package_loaded in (("USB", False), ("COM", True)):
            with self.case(mode=mode):
                machine = {"model": "VQ-7七号", "hardware_version": "HW2.0",
                           "software_version": "3.21版"}
                work, station, program, d = self.start_tool(mode, machine)
                if package_loaded:
                    harness.load_package(d, work / "firmware.mub")
                d.click(1027)
                d.wait_text(1027, STOP, 10000)
                d.wait_text(1027, DETECT, 30000)
                self.assertEqual([d.text(c) for c in (1010, 1011, 1014)],
                                 ["VQ-7七号", "HW2.0", "3.21版"])
                self.assertEqual(d.text(1016), CONNECTED)
                self.assert_idle(d, package_loaded)
                self.assert_no_box(d)
                self.assertIsNone(station.summary())
                self.close_tool(d, program)

    def test_stop_while_connecting(self):
        # USB: the bridge finds no device; COM: the configured port never
        # answers.
        cases = [("USB", {"unplugged": 1}, {}, USB_NO_DEVICE),
                 ("COM", None, {"configured": "COM%d" % SILENT_PORT, "silent": (SILENT_PORT,)},
                  COM_CONNECTING)]
        for mode, machine, station, connecting in cases:
            with self.case(mode=mode):
                work, _, program, d = self.start_tool(mode, machine, **station)
                harness.load_package(d, work / "firmware.mub")
                self.start_upgrade(d)
                d.wait_text(1016, connecting, 10000)
                self.assertTrue(d.enabled(1029))
                self.assertFalse(d.enabled(1027))
                d.click(1029)
                d.wait_text(1029, UPGRADE, 10000)
                self.assertTrue(d.text(1016).startswith(STOPPED), d.text(1016))
                self.assertEqual(d.focus(), 1029)
                self.assert_idle(d)
                self.assert_no_box(d)
                self.close_tool(d, program)


if __name__ == "__main__":
    harness.main()

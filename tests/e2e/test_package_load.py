"""Opening packages in the real program under Wine, through its window: a
good package, a corrupt one and one with a format error. The packages are
made by tests/package/make_fixtures.py, without the program's code."""
import sys
from pathlib import Path

import harness

sys.path.insert(0, str(harness.ROOT / "tests" / "package"))
import make_fixtures as fx  # noqa: E402

CAPTION = "Velquor点钞机升级工具v1.0"
CHECKING_DONE = "文件读取成功。."
READ_FAILED = "读取文件失败。."
IDENTITY_EDITS = (1003, 1004, 1006, 1010, 1011, 1014, 1018)


def cfg(path=""):
    return ("[Port]\r\nPort=COM1\r\nBaudRate=57600\r\n[History]\r\nFilePath=%s\r\n"
            "[ImportHistory]\r\nCount=0\r\n" % path).encode("gbk")


def stored_path(work):
    for line in (work / "cfg.ini").read_bytes().decode("gbk").split("\r\n"):
        if line.startswith("FilePath="):
            return line[len("FilePath="):]
    return None


class PackageLoad(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.key = fx.package_key(harness.bin_dir() / "deploy.ini")
        self.cases = {name: (data, verdict) for name, data, verdict in fx.cases(self.key)}

    def start_tool(self, packages):
        """The tool in a fresh folder holding the named cases as files."""
        files = [("cfg.ini", cfg())]
        files += [("%s.mub" % label, self.cases[name][0]) for label, name in packages.items()]
        work = self.work_folder(exe="mubflash.exe", files=files)
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        return work, program, d

    def open_package(self, d, path, how):
        if how == "button":
            d.click(1022)
        else:
            d.menu(10002)
        d.open_dialog(title="打开文件")
        d.open_file(harness.windows_path(path))

    def assert_loaded(self, d, work, path, verdict):
        d.wait_text(1016, CHECKING_DONE, 10000)
        self.assertEqual(d.text(1003), verdict["model"])
        self.assertEqual(d.text(1004), verdict["hardwareVersion"])
        self.assertEqual(d.text(1006), verdict["softwareVersion"])
        self.assertEqual(d.text(1018), harness.windows_path(path))
        self.assertTrue(d.enabled(1029))
        self.assertTrue(d.enabled(1027))
        self.assertEqual(d.focus(), 1029)
        # remembered at once, not only when the window closes
        self.assertEqual(stored_path(work).lower(), harness.windows_path(path).lower())

    def assert_rejected(self, d, message):
        title, text = d.msgbox(10000)
        self.assertEqual((title, text), (CAPTION, message))
        self.assertEqual([t for _, t in d.msg_buttons()], ["确定"])
        self.assertEqual(d.text(1016), READ_FAILED)
        d.answer("ok")
        for control in IDENTITY_EDITS:
            self.assertEqual(d.text(control), "", control)
        self.assertFalse(d.enabled(1029))
        self.assertFalse(d.enabled(1027))

    def test_good_package_loads_and_cancel_keeps_it(self):
        work, program, d = self.start_tool({"good": "good"})
        self.open_package(d, work / "good.mub", "button")
        self.assert_loaded(d, work, work / "good.mub", self.cases["good"][1])
        # A cancelled dialog changes nothing.
        self.open_package_cancelled(d)
        self.assertEqual(d.text(1016), CHECKING_DONE)
        self.assertEqual(d.text(1003), self.cases["good"][1]["model"])
        self.assertTrue(d.enabled(1029))
        self.close_tool(d, program)

    def open_package_cancelled(self, d):
        d.menu(10002)
        d.open_dialog(title="打开文件")
        d.open_cancel()

    def test_corrupt_package_after_a_good_one_leaves_no_package(self):
        work, program, d = self.start_tool({"good": "good", "corrupt": "another key"})
        self.open_package(d, work / "good.mub", "button")
        self.assert_loaded(d, work, work / "good.mub", self.cases["good"][1])
        self.open_package(d, work / "corrupt.mub", "menu")
        self.assert_rejected(d, fx.CORRUPT)
        # The last good path stays stored, also through the close.
        self.close_tool(d, program)
        self.assertEqual(stored_path(work).lower(), harness.windows_path(work / "good.mub").lower())

    def test_format_error_and_missing_file(self):
        work, program, d = self.start_tool({"format": "no data line"})
        self.open_package(d, work / "format.mub", "button")
        self.assert_rejected(d, fx.FORMAT)
        # A file that goes away after it was chosen reads as no package.
        (work / "format.mub").unlink()
        self.open_package(d, work / "format.mub", "menu")
        self.assert_rejected(d, fx.CORRUPT)
        self.assertEqual(stored_path(work), "")
        self.close_tool(d, program)

    def test_a_file_too_large_to_hold_reads_as_no_package(self):
        # 1.5 GiB, sparse: more than a string of this 32-bit process holds.
        work, program, d = self.start_tool({})
        with open(work / "huge.mub", "wb") as f:
            f.truncate(3 << 29)
        self.open_package(d, work / "huge.mub", "button")
        self.assert_rejected(d, fx.CORRUPT)
        self.close_tool(d, program)

    def test_a_stored_folder_longer_than_a_path_still_opens_the_dialog(self):
        long_folder = "D:\\" + "\\".join(["f" * 99] * 10)
        work = self.work_folder(exe="mubflash.exe", files=[("cfg.ini", cfg(long_folder + "\\a.mub"))])
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        self.open_package_cancelled(d)
        self.assertTrue(program.running())
        self.close_tool(d, program)


if __name__ == "__main__":
    harness.main()

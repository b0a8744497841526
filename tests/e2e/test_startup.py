"""Start-up, the main window and cfg.ini: the real program under Wine,
driven through its window."""
import re

import harness

CAPTION = "Velquor点钞机升级工具v1.0"
USB_MISSING = "无法启动此程序，因为该计算机中丢失BridgeMini.dll文件！请重新安装该程序。"

LABELS = {
    1001: "文件信息", 1002: "适用机型", 1005: "硬件版本", 1007: "软件版本",
    1008: "机器信息", 1009: "机器型号", 1012: "硬件版本", 1013: "软件版本",
    1015: "消息框", 1017: "文件路径", 1023: "波特率:", 1025: "计    数:",
    1022: "打开文件", 1029: "升级(F8)", 1027: "型号检测", 1028: "清零", 1021: "100%",
}
EMPTY_EDITS = (1003, 1004, 1006, 1010, 1011, 1014, 1016, 1018)
BAUD_ITEMS = [(t, int(t)) for t in
              ("4800", "9600", "19200", "38400", "51200", "57600", "102400", "115200")]
CLOCK = re.compile(r"^ {3,}\d{4}年\d{1,2}月\d{1,2}日\d{1,2}时\d{1,2}分$")


# The template in its order: number and window class.
TEMPLATE = [
    (1001, "Button"), (1022, "Button"), (1029, "Button"), (1027, "Button"), (1028, "Button"),
    (1024, "ComboBox"), (1026, "Edit"), (1002, "Static"), (1003, "Edit"), (1004, "Edit"),
    (1005, "Static"), (1006, "Edit"), (1007, "Static"), (1008, "Button"), (1009, "Static"),
    (1010, "Edit"), (1011, "Edit"), (1012, "Static"), (1013, "Static"), (1014, "Edit"),
    (1015, "Button"), (1016, "Edit"), (1017, "Static"), (1018, "Edit"),
    (1021, "Static"), (1020, "msctls_progress32"), (1019, "msctls_statusbar32"),
    (1023, "Static"), (1025, "Static"),
]
TAB_STOPS = [1022, 1029, 1027, 1028, 1024, 1026]
READ_ONLY_EDITS = (1003, 1004, 1006, 1010, 1011, 1014, 1018)
WS_TABSTOP, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0x10000, 0x40000, 0x20000, 0x10000
ES_READONLY, ES_AUTOHSCROLL, ES_NOHIDESEL, ES_NUMBER = 0x800, 0x80, 0x100, 0x2000
WS_EX_CLIENTEDGE = 0x200


def cfg(port="COM1", baud="57600", path="", count="0"):
    return ("[Port]\r\nPort=%s\r\nBaudRate=%s\r\n[History]\r\nFilePath=%s\r\n"
            "[ImportHistory]\r\nCount=%s\r\n" % (port, baud, path, count))


def read_cfg(work):
    return (work / "cfg.ini").read_bytes().decode("gbk")


class StartUp(harness.E2ETestCase):
    def start_tool(self, config=None, files=()):
        files = list(files)
        if config is not None:
            files.append(("cfg.ini", config.encode("gbk")))
        work = self.work_folder(exe="mubflash.exe", files=files)
        program = self.start(work, "mubflash.exe")
        return work, program, self.driver()

    def close_tool(self, driver, program, how="menu"):
        if how == "menu":
            driver.menu(10004)
        else:
            driver.close()
        self.assertEqual(driver.wait_exit(15000), 0)
        self.assertEqual(program.wait(30), 0)

    def test_first_start_shows_the_window_and_writes_the_first_run_values(self):
        work, program, d = self.start_tool()
        d.find(CAPTION)
        self.assertEqual(d.caption(), CAPTION)
        for control, text in LABELS.items():
            self.assertEqual(d.text(control), text, control)
        for control in EMPTY_EDITS:
            self.assertEqual(d.text(control), "", control)
        self.assertEqual(d.text(1026), "0")
        # No package yet: no upgrade; everything else usable.
        self.assertFalse(d.enabled(1029))
        for control in (1022, 1024, 1027, 1028):
            self.assertTrue(d.enabled(control), control)
        self.assertFalse(d.visible(1020))
        self.assertFalse(d.visible(1021))
        self.assertEqual(d.progress(1020)[1:], (0, 100))
        # Status bar: company name and the running clock.
        self.assertEqual(d.status_parts(1019), [180, 360])
        self.assertEqual(d.status(1019, 0), "Velquor机具有限公司")
        clock = d.status(1019, 1)
        self.assertRegex(clock, CLOCK)
        self.assertEqual(len(clock.encode("gbk")), 25)
        # The baud-rate list, unsorted, with its item data; 57600 selected.
        self.assertEqual(d.combo_items(1024), BAUD_ITEMS)
        combo = d.combo(1024)
        self.assertEqual((combo.index, combo.text, combo.data), (5, "57600", 57600))

        text = read_cfg(work)
        keys = [line.split("=")[0] for line in text.split("\r\n") if line]
        self.assertEqual(keys, ["[Port]", "Port", "BaudRate", "[History]", "FilePath",
                                "[ImportHistory]", "Count"])
        for value in ("Port=COM1\r\n", "BaudRate=57600\r\n", "FilePath=\r\n", "Count=0"):
            self.assertIn(value, text)
        before = (work / "cfg.ini").read_bytes()
        self.close_tool(d, program)
        self.assertEqual((work / "cfg.ini").read_bytes(), before)

    def test_window_is_built_from_its_template(self):
        work, program, d = self.start_tool()
        d.find(CAPTION)
        self.assertEqual(d.controls(), TEMPLATE)
        style, _, _ = d.style(0)
        self.assertTrue(style & WS_MINIMIZEBOX)
        self.assertFalse(style & (WS_MAXIMIZEBOX | WS_THICKFRAME))
        self.assertEqual([c for c, _ in TEMPLATE if d.style(c)[0] & WS_TABSTOP], TAB_STOPS)
        for control in READ_ONLY_EDITS:
            style, ex, _ = d.style(control)
            self.assertEqual(style & (ES_READONLY | ES_AUTOHSCROLL | ES_NOHIDESEL),
                             ES_READONLY | ES_AUTOHSCROLL | ES_NOHIDESEL, control)
            self.assertTrue(ex & WS_EX_CLIENTEDGE, control)
        style, ex, _ = d.style(1026)
        self.assertEqual(style & (ES_READONLY | ES_NUMBER), ES_READONLY | ES_NUMBER)
        self.close_tool(d, program)

    def test_second_copy_brings_the_first_forward_and_exits(self):
        work, first, d = self.start_tool()
        d.find(CAPTION)
        # Under Wine a window minimised while its first activation is still
        # under way comes back by itself: let the start settle first.
        d.sleep(1500)
        d.minimize()
        d.sleep(500)
        self.assertTrue(d.iconic())
        second = self.start(work, "mubflash.exe")
        self.assertEqual(second.wait(60), 0)
        self.assertFalse(d.iconic())
        self.assertEqual(d.foreground(), (True, CAPTION))
        self.assertEqual(len(d.windows(CAPTION)), 1)
        self.assertTrue(first.running())
        self.close_tool(d, first)

    def test_stored_values_reach_the_controls(self):
        cases = [
            # (name, cfg.ini, combo index, combo text, count shown, baud stored
            # by the close)
            ("baud 1 selects 19200", cfg(baud="1"), 2, "19200", "0", "19200"),
            ("baud 5 selects 51200", cfg(baud="5"), 4, "51200", "0", "51200"),
            ("baud 300 selects nothing", cfg(baud="300"), -1, "", "0", "300"),
            ("baud 56000 selects nothing", cfg(baud="56000"), -1, "", "0", "56000"),
            ("eleven-digit count shows 0", cfg(count="12345678901"), 5, "57600", "0", "57600"),
            ("ten nines shown", cfg(count="9999999999"), 5, "57600", "9999999999", "57600"),
            ("text count shown", cfg(count="abc"), 5, "57600", "abc", "57600"),
        ]
        for name, config, index, text, count, stored in cases:
            with self.subTest(name):
                work, program, d = self.start_tool(config)
                d.find(CAPTION)
                combo = d.combo(1024)
                self.assertEqual((combo.index, combo.text), (index, text))
                self.assertEqual(d.text(1026), count)
                self.close_tool(d, program)
                # The close stores what the controls show; a baud rate that
                # no item matched stays as it was, so that the next start
                # does not take the file for new and reset it.
                self.assertEqual(read_cfg(work), cfg(baud=stored, count=count))

    def test_port_setting_chooses_the_link(self):
        # Only Port=USB: the file counts as new and Port becomes COM1 before
        # it is read, so the program starts in COM mode without the library.
        work, program, d = self.start_tool("[Port]\r\nPort=USB\r\n")
        d.find(CAPTION)
        self.assertIn("Port=COM1\r\n", read_cfg(work))
        self.close_tool(d, program)

        # Lower case is a COM port name, kept as it was.
        work, program, d = self.start_tool(cfg(port="usb"))
        d.find(CAPTION)
        self.close_tool(d, program)
        self.assertEqual(read_cfg(work), cfg(port="usb"))

    def test_usb_mode_without_the_library_refuses_to_start(self):
        work, program, d = self.start_tool(cfg(port="USB", baud="115200", count="7"))
        d.find(CAPTION, hidden=True)
        title, text = d.msgbox(20000)
        self.assertEqual((title, text), (CAPTION, USB_MISSING))
        self.assertEqual([t for _, t in d.msg_buttons()], ["确定"])
        # The box comes before the main window is ever shown.
        self.assertEqual([w.visible for w in d.windows(CAPTION)], [False])
        d.answer("ok")
        self.assertEqual(program.wait(30), 0)

    def test_usb_mode_with_the_library_starts(self):
        library = harness.bin_dir() / "standin" / "BridgeMini.dll"
        work, program, d = self.start_tool(cfg(port="USB", baud="115200", count="7"),
                                           files=[library])
        d.find(CAPTION)
        self.assertEqual(d.combo(1024).text, "115200")
        self.assertEqual(d.text(1026), "7")
        self.close_tool(d, program, how="close box")

    def test_open_dialog_starts_in_the_folder_of_the_last_package(self):
        for name, stored, expected in [
            ("folder of the path", "{work}\\pkgs\\a.mub", "{work}\\pkgs"),
            ("empty: the program's folder", "", "{work}"),
        ]:
            with self.subTest(name):
                work = self.work_folder(exe="mubflash.exe")
                (work / "pkgs").mkdir()
                where = harness.windows_path(work)
                (work / "cfg.ini").write_bytes(
                    cfg(path=stored.format(work=where)).encode("gbk"))
                program = self.start(work, "mubflash.exe")
                d = self.driver()
                d.find(CAPTION)
                d.click(1022)
                dialog = d.open_dialog(title="打开文件")
                self.assertEqual(dialog.folder.rstrip("\\").lower(),
                                 expected.format(work=where).lower())
                self.assertIn("*.mub", dialog.filter)
                # Cancelling changes nothing.
                d.open_cancel()
                self.assertFalse(d.enabled(1029))
                self.assertEqual(d.text(1016), "")
                self.close_tool(d, program)

    def test_language_menu_and_accelerator_keys_do_nothing(self):
        work, program, d = self.start_tool(cfg(count="7"))
        d.find(CAPTION)
        d.menu(10006)
        for chord in ((0x11, 0x4F), (0x70,), (0x12, 0x58)):  # Ctrl+O, F1, Alt+X
            d.key(*chord)
        d.sleep(1500)
        self.assertFalse(d.msgbox(500, check=False).ok)
        self.assertFalse(d.open_dialog(500, check=False).ok)
        self.assertTrue(program.running())
        self.assertEqual(d.text(1026), "7")
        self.close_tool(d, program)

    def test_cleared_count_is_saved_on_close(self):
        work, program, d = self.start_tool(cfg(count="7"))
        d.find(CAPTION)
        d.click(1028)
        d.wait_text(1026, "0", 5000)
        self.close_tool(d, program, how="close box")
        self.assertEqual(read_cfg(work), cfg(count="0"))


if __name__ == "__main__":
    harness.main()

"""The global hot key F8, the small commands and the About dialog of the real
program under Wine, driven through its window. Another program on the
desktop (bin/e2e_other_program.exe, tests/e2e/other_program.cpp) takes the
focus, holds F8, or stands in for a program that the tool starts."""
import os
import shutil
import signal
import subprocess
import sys
import time

import harness

sys.path.insert(0, str(harness.ROOT / "tests" / "package"))
import make_fixtures as fx  # noqa: E402

CAPTION = "Velquor点钞机升级工具v1.0"
HELP_TITLE = "Corlisk帮助"
HELP_TEXT = ("第一步：选择波特率。\r\n\r\n第二步：打开升级文件。\r\n\r\n第三步：点击升级按钮。\r\n\r\n"
             "第四步：用USB连接线将机器和电脑连接，打开机器电源，升级将自动完成。")
ABOUT = "关于"
OTHER = "e2e_other_program.exe"
# The other program's caption, unless it is given one: this and its file name.
OTHER_PREFIX = "其他程序 "
PACKAGE = "固件.mub"
LOADED = "文件读取成功。."
UPGRADE, DETECT, STOP = "升级(F8)", "型号检测", "停止"
STOPPED = "升级被停止！"
UPDATING = "更新中！请稍等..."
ERROR_TITLE = "错误"
FILE_NOT_FOUND = "错误 - 文件找不到..."
REGISTRY_KEY_NOT_FOUND = "错误 - 注册表项找不到..."
VK_MENU, VK_F4, VK_F8 = 0x12, 0x73, 0x77
# The About dialog: label 1102 shows the main window's caption. Its frame:
# caption, system menu, sizing frame, minimise and maximise boxes, and a
# tool-window caption.
ABOUT_TEXTS = {1102: CAPTION, 1103: "版本：1.0.0", 1106: "    ", 1107: "确定", 1108: "系统信息"}
ABOUT_FRAME = 0x00C00000 | 0x00080000 | 0x00040000 | 0x00020000 | 0x00010000
WS_EX_TOOLWINDOW = 0x80

# Controls of the other program.
MODULE_PATH, HOT_KEY_STATE, IN_FRONT = 101, 102, 103

# Machines behind the stand-in bridge library (BridgeMini.cfg): one that is
# never plugged in keeps an upgrade connecting; a normal one takes a 16 KB
# image at 9600 baud in about 18 s, long enough to act in its block phase.
UNPLUGGED = "unplugged=1\n"
NORMAL = ""
LONG_IMAGE = 16 * 1024

MSINFO_KEY = r"HKLM\SOFTWARE\Microsoft\Shared Tools\MSINFO"
LOCATION_KEY = r"HKLM\SOFTWARE\Microsoft\Shared Tools Location"


def cfg(port, count):
    return ("[Port]\r\nPort=%s\r\nBaudRate=9600\r\n[History]\r\nFilePath=\r\n"
            "[ImportHistory]\r\nCount=%s\r\n" % (port, count)).encode("gbk")


def setting(work, key):
    for line in (work / "cfg.ini").read_bytes().decode("gbk").split("\r\n"):
        if line.startswith(key + "="):
            return line[len(key) + 1:]
    return None


def package(image_length):
    """A package that the emulated machine (VQ-EMU, 1.0, 1.00) takes without
    a question: the same model and hardware, a newer software version."""
    key = fx.package_key(harness.bin_dir() / "deploy.ini")
    image = bytes((i * 7) & 0xFF for i in range(image_length))
    return fx.rc4(key, fx.container(fx.seal(fx.body_of("VQ-EMU", "1.0", "1.01", image.hex()))))


def wait_until(condition, what, seconds=20):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("still not so after %d s: %s" % (seconds, what))
        time.sleep(0.1)


class Registry:
    """Values under HKEY_LOCAL_MACHINE as the 32-bit tool sees them, set with
    the prefix's reg.exe and put back as they were when the test ends. The
    prefix is 64-bit: /reg:32 names the view of 32-bit programs."""

    def __init__(self, test):
        self._saved = []
        test.addCleanup(self._restore)

    @staticmethod
    def _reg(*args, check=True):
        r = subprocess.run([str(harness.WINE_RUN), "reg"] + list(args) + ["/reg:32"],
                           stdin=subprocess.DEVNULL, capture_output=True)
        if check and r.returncode != 0:
            raise RuntimeError("reg %s: %s" % (" ".join(args), r.stdout.decode("gbk", "replace")))
        return r

    def _query(self, key, name):
        """(whether the key exists, (type, data) of the value or None)."""
        if self._reg("query", key, check=False).returncode != 0:
            return False, None
        r = self._reg("query", key, "/v", name, check=False)
        for line in r.stdout.decode("gbk", "replace").splitlines():
            fields = line.strip().split("    ", 2)
            if r.returncode == 0 and len(fields) >= 2 and fields[0].lower() == name.lower():
                return True, (fields[1], fields[2] if len(fields) > 2 else "")
        return True, None

    def set(self, key, name, data):
        """The text value, or no value for None."""
        if not any(k == key and n == name for k, n, _, _ in self._saved):
            self._saved.append((key, name) + self._query(key, name))
        if data is None:
            self._reg("delete", key, "/v", name, "/f", check=False)
        else:
            self._reg("add", key, "/v", name, "/t", "REG_SZ", "/d", data, "/f")

    def _restore(self):
        for key, name, key_existed, value in reversed(self._saved):
            if not key_existed:
                self._reg("delete", key, "/f", check=False)
            elif value is None:
                self._reg("delete", key, "/v", name, "/f", check=False)
            else:
                self._reg("add", key, "/v", name, "/t", value[0], "/d", value[1], "/f")


class Commands(harness.E2ETestCase):
    def tool_folder(self, machine=None, image_length=None, count="7"):
        """A work folder for the tool: in USB mode with the stand-in library
        and this machine, or in COM mode without a machine; a package with an
        image of this length as PACKAGE."""
        if machine is None:
            files = [("cfg.ini", cfg("COM1", count))]
        else:
            files = [("cfg.ini", cfg("USB", count)), ("BridgeMini.cfg", machine.encode()),
                     harness.bin_dir() / "standin" / "BridgeMini.dll"]
        if image_length:
            files.append((PACKAGE, package(image_length)))
        return self.work_folder(exe="mubflash.exe", files=files)

    def start_tool(self, work):
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        return program, d

    def load_package(self, d, work):
        d.click(1022)
        d.open_dialog(title="打开文件")
        d.open_file(harness.windows_path(work / PACKAGE))
        d.wait_text(1016, LOADED, 10000)

    def place_other(self, path):
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(harness.bin_dir() / OTHER, path)
        return path

    def start_other(self, work, caption=OTHER_PREFIX + OTHER, hold_f8=False):
        """The other program from the work folder; a driver on its window."""
        if not (work / OTHER).exists():
            self.place_other(work / OTHER)
        self.start(work, OTHER, ["--caption=" + caption] + (["--hold-f8"] if hold_f8 else []))
        other = self.driver()
        other.find(caption)
        return other

    def close_left_open(self):
        """Closes the copies of the other program that the tool started and a
        failed check left open, so that none stands in front of later tests."""
        d = self.driver()
        for w in d.windows():
            if w.caption.startswith(OTHER_PREFIX):
                d.find(w.caption, 1000, check=False)
                d.close(check=False)

    def who_holds_f8(self, work):
        """For a failure's message: whether another program can take F8 now,
        that is whether the tool had it at all."""
        probe = self.start_other(work, "其他程序 丙", hold_f8=True)
        state = probe.text(HOT_KEY_STATE)
        probe.close()
        return {"F8 held": "nobody held F8: the tool had not registered it",
                "F8 refused": "F8 is held (by the tool): the press was lost"}.get(state, state)

    @staticmethod
    def wait_still(d, control, seconds=10):
        """Until the control's text is the same over a second."""
        end = time.monotonic() + seconds
        before = d.text(control)
        while True:
            d.sleep(1000)
            now = d.text(control)
            if now == before:
                return now
            if time.monotonic() > end:
                raise AssertionError("control %d still changing: %r" % (control, now))
            before = now

    @staticmethod
    def wait_front(d, caption):
        """Until the window of this caption is the foreground window; d is a
        driver on the tool's window."""
        wait_until(lambda: d.foreground()[1] == caption, "%s in front" % caption)

    def test_f8_from_another_window_needs_a_package_and_stops_the_block_phase(self):
        work = self.tool_folder(machine=NORMAL, image_length=LONG_IMAGE)
        program, d = self.start_tool(work)
        # The tool's own activation comes after its window shows: let it
        # come before another window takes the front.
        self.wait_front(d, CAPTION)
        first = self.start_other(work, "其他程序 甲")
        first.wait_text(IN_FRONT, "其他程序 甲", 5000)
        self.wait_front(d, "其他程序 甲")
        # Without a package F8 does nothing at all: the other window stays in
        # front and the tool shows what it showed.
        d.key(VK_F8)
        d.sleep(1000)
        self.assertEqual(first.text(IN_FRONT), "其他程序 甲")
        self.assertEqual(d.foreground(), (False, "其他程序 甲"))
        self.assertEqual((d.caption(), d.text(1016), d.text(1029), d.text(1027)),
                         (CAPTION, "", UPGRADE, DETECT))
        self.assertFalse(d.enabled(1029))

        # With one, F8 brings the tool forward and starts the upgrade.
        self.load_package(d, work)
        self.wait_front(d, CAPTION)
        second = self.start_other(work, "其他程序 乙")
        second.wait_text(IN_FRONT, "其他程序 乙", 5000)
        self.wait_front(d, "其他程序 乙")
        d.key(VK_F8)
        # The upgrade first: a press that never reached the tool fails here,
        # one that did not bring its window forward at the next check.
        if d.wait_text(1029, STOP, 5000, check=False) != STOP:
            self.fail("F8 started no upgrade; " + self.who_holds_f8(work))
        second.wait_text(IN_FRONT, CAPTION, 5000)
        self.wait_front(d, CAPTION)
        d.wait_contains(1016, UPDATING, 20000)
        # The block phase, in which only F8 can stop the upgrade.
        self.assertFalse(d.enabled(1029))
        d.key(VK_F8)
        d.wait_contains(1016, STOPPED, 10000)
        d.wait_text(1029, UPGRADE, 5000)
        # The stop's text alone: the wait it ended was no time-out.
        self.assertEqual(d.text(1016), STOPPED)
        self.assertTrue(d.enabled(1029))
        # The transfer has ended: its percentage stands still, nothing counted.
        # A running transfer moves it several times a second; a stopped one
        # sends no frame after the stop's text shows.
        self.wait_still(d, 1021)
        self.assertEqual(d.text(1026), "7")
        self.close_tool(d, program)

    def test_f8_presses_that_arrive_together_toggle_once_each(self):
        work = self.tool_folder(machine=UNPLUGGED, image_length=1000)
        program, d = self.start_tool(work)
        self.load_package(d, work)
        # Two presses while the tool cannot run (held from the Linux side, as
        # a busy computer would hold it): once it runs again, the first starts
        # the upgrade and the second stops it.
        pid = harness.linux_pid(work / "mubflash.exe")
        os.kill(pid, signal.SIGSTOP)
        try:
            d.key(VK_F8)
            d.key(VK_F8)
        finally:
            os.kill(pid, signal.SIGCONT)
        d.wait_text(1016, STOPPED, 5000)
        d.wait_text(1029, UPGRADE, 5000)
        self.close_tool(d, program)

    def test_f8_held_by_another_program_stays_with_it(self):
        work = self.tool_folder(machine=UNPLUGGED, image_length=1000)
        holder = self.start_other(work, hold_f8=True)
        self.assertEqual(holder.text(HOT_KEY_STATE), "F8 held")
        program, d = self.start_tool(work)
        self.load_package(d, work)
        d.key(VK_F8)
        holder.wait_text(HOT_KEY_STATE, "F8 pressed 1", 5000)
        self.assertEqual((d.text(1029), d.text(1016)), (UPGRADE, LOADED))
        # Once the holder has gone F8 is free, but the tool never asks again.
        holder.close()
        self.assertEqual(holder.wait_exit(), 0)
        d.key(VK_F8)
        d.sleep(1000)
        self.assertEqual((d.text(1029), d.text(1016)), (UPGRADE, LOADED))
        # The tool itself works: its button starts and stops the upgrade.
        d.click(1029)
        d.wait_text(1029, STOP, 5000)
        d.click(1029)
        d.wait_text(1016, STOPPED, 5000)
        d.wait_text(1029, UPGRADE, 5000)
        self.close_tool(d, program)

    def test_every_way_out_saves_the_cleared_count_and_ends_with_code_0(self):
        ways = [
            ("menu command 10004", lambda d: d.menu(10004)),
            ("close box", lambda d: d.close()),
            ("Alt+F4", lambda d: d.key(VK_MENU, VK_F4)),
        ]
        for name, leave in ways:
            with self.subTest(name):
                work = self.tool_folder(count="7")
                program, d = self.start_tool(work)
                d.click(1028)
                d.wait_text(1026, "0", 5000)
                self.assertEqual(setting(work, "Count"), "7", "written only on the way out")
                # Alt+F4 goes to the window in front.
                self.wait_front(d, CAPTION)
                leave(d)
                self.assertEqual(d.wait_exit(15000), 0)
                self.assertEqual(program.wait(30), 0)
                self.assertEqual(setting(work, "Count"), "0")
                program, d = self.start_tool(work)
                self.assertEqual(d.text(1026), "0")
                self.close_tool(d, program)

    def test_help_box_has_no_owner_and_leaves_the_window_usable(self):
        work = self.tool_folder(count="7")
        program, d = self.start_tool(work)
        d.menu(10008)
        self.assertEqual(d.msgbox(10000), (HELP_TITLE, HELP_TEXT))
        self.assertEqual([t for _, t in d.msg_buttons()], ["确定"])
        # Without an owner the main window stays enabled and answers clicks.
        self.assertTrue(d.enabled(0))
        d.click(1028)
        d.wait_text(1026, "0", 5000)
        d.answer("ok")
        self.close_tool(d, program)

    def test_close_during_a_transfer_ends_at_once_without_counting(self):
        work = self.tool_folder(machine=NORMAL, image_length=LONG_IMAGE)
        program, d = self.start_tool(work)
        self.load_package(d, work)
        d.click(1029)
        d.wait_contains(1016, UPDATING, 20000)
        d.close()
        # A question would keep the process alive; a transfer let to its end
        # would have counted.
        self.assertEqual(d.wait_exit(15000), 0)
        self.assertEqual(program.wait(30), 0)
        self.assertEqual(setting(work, "Count"), "7")
        self.assertEqual(setting(work, "FilePath").lower(),
                         harness.windows_path(work / PACKAGE).lower())

    def test_about_dialog_is_modal_and_f8_still_reaches_the_upgrade(self):
        work = self.tool_folder(machine=UNPLUGGED, image_length=1000)
        program, d = self.start_tool(work)
        self.load_package(d, work)
        for close in (lambda about: about.click(1107), lambda about: about.close()):
            d.menu(10011)
            about = self.driver()
            about.find(ABOUT)
            self.assertEqual({c: about.text(c) for c in ABOUT_TEXTS}, ABOUT_TEXTS)
            style, ex_style, _ = about.style(0)
            self.assertEqual(style & ABOUT_FRAME, ABOUT_FRAME)
            self.assertTrue(ex_style & WS_EX_TOOLWINDOW)
            self.assertFalse(d.enabled(0))
            d.key(VK_F8)
            d.wait_text(1029, STOP, 5000)
            d.key(VK_F8)
            d.wait_contains(1016, STOPPED, 5000)
            d.wait_text(1029, UPGRADE, 5000)
            # Still modal after the run.
            self.assertTrue(about.visible(0))
            self.assertFalse(d.enabled(0))
            close(about)
            wait_until(lambda: not about.exists(), "About dialog gone")
            self.assertTrue(d.enabled(0))
        self.close_tool(d, program)

    def test_system_information_button(self):
        work = self.tool_folder()
        with_spaces = self.place_other(work / "msinfo dir" / "sys info.exe")
        # Where a path split at its first space would lead.
        self.place_other(work / "msinfo.exe")
        tools = work / "shared tools"
        self.place_other(tools / "MSINFO32.EXE")
        (work / "empty tools").mkdir()
        cases = [
            # (name, PATH, folder MSINFO, boxes, the program started)
            ("PATH names the program, spaces and all",
             harness.windows_path(with_spaces), None, [], with_spaces),
            ("PATH names no file: no check, no report",
             harness.windows_path(work / "gone.exe"), harness.windows_path(tools), [], None),
            ("an empty PATH, the folder holds MSINFO32.EXE",
             "", harness.windows_path(tools), [], tools / "MSINFO32.EXE"),
            ("no PATH, the folder without MSINFO32.EXE",
             None, harness.windows_path(work / "empty tools"), [FILE_NOT_FOUND], None),
            ("neither value", None, None, [FILE_NOT_FOUND, REGISTRY_KEY_NOT_FOUND], None),
        ]
        registry = Registry(self)
        self.addCleanup(self.close_left_open)
        program, d = self.start_tool(work)
        d.menu(10011)
        about = self.driver()
        about.find(ABOUT)
        for name, path, folder, boxes, started in cases:
            with self.subTest(name):
                registry.set(MSINFO_KEY, "PATH", path)
                registry.set(LOCATION_KEY, "MSINFO", folder)
                about.click(1108)
                for text in boxes:
                    self.assertEqual(about.msgbox(10000), (ERROR_TITLE, text))
                    self.assertEqual([t for _, t in about.msg_buttons()], ["确定"])
                    about.answer("ok")
                if started:
                    other = self.driver()
                    other.find(OTHER_PREFIX + started.name)
                    self.assertEqual(other.text(MODULE_PATH).lower(),
                                     harness.windows_path(started).lower())
                    other.close()
                    self.assertEqual(other.wait_exit(), 0)
                self.assertFalse(about.msgbox(500, check=False).ok)
                self.assertEqual([w.caption for w in about.windows()
                                  if w.caption.startswith(OTHER_PREFIX)], [])
        about.click(1107)
        wait_until(lambda: not about.exists(), "About dialog gone")
        self.close_tool(d, program)

    def test_maker_site_command_starts_the_shell_with_the_address(self):
        work = self.tool_folder(count="7")
        # A folder as the address: the shell keeps it open in a window of its
        # own, where a web address would go on to the host's browser.
        site = work / "站点 下载"
        site.mkdir()
        address = harness.windows_path(site)
        deploy = (work / "deploy.ini").read_bytes().decode("gbk").splitlines()
        deploy = [l if not l.startswith("MakerSiteAddress=") else "MakerSiteAddress=" + address
                  for l in deploy]
        (work / "deploy.ini").write_bytes("\r\n".join(deploy).encode("gbk"))
        # Where a search for the shell by its bare name would look first.
        self.place_other(work / "explorer.exe")
        self.addCleanup(self.close_left_open)
        program, d = self.start_tool(work)
        d.menu(10009)
        shell = self.driver()
        self.addCleanup(lambda: shell.close(check=False))
        shell.find(site.name)
        # The command has returned: the tool takes the next one while the
        # shell runs.
        d.click(1028)
        d.wait_text(1026, "0", 5000)
        self.assertEqual([w for w in d.windows() if w.caption.startswith(OTHER_PREFIX)], [])
        # Started as "explorer.exe <address>", which Wine hands to the Linux
        # side split at its spaces.
        self.assertIn(["explorer.exe"] + address.split(" "),
                      [argv for _, argv in harness.processes()])
        shell.close()
        self.assertEqual(shell.wait_exit(), 0)
        self.close_tool(d, program)


if __name__ == "__main__":
    harness.main()

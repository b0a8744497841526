"""uidriver.exe against the fixture window under Wine: every command on a
real control, message boxes, the open-file dialog and exit codes."""

import struct
import subprocess
from pathlib import Path

import harness

FIXTURE = "uidriver_fixture.exe"

# Controls and commands of the fixture (tests/uidriver/fixture_ids.h).
INPUT, LOG, ASK, ERROR, OPEN, DISABLED, HIDDEN, EXIT = 101, 102, 103, 104, 105, 106, 107, 108
BAUD, PROGRESS, STATUS, MOVE_FOCUS, TOGGLE, RESULT = 110, 111, 112, 113, 114, 115
MENU_COUNT, MENU_EXIT, MENU_HOLD, MENU_RELEASE = 201, 202, 203, 204
# What MENU_HOLD takes (tests/uidriver/fixture.cpp): 8 events, 2 threads
# (whose handles it keeps), 4 MiB of touched memory.
HELD_HANDLES, HELD_THREADS, HELD_BYTES = 8 + 2, 2, 4 << 20
VK_CONTROL, VK_F24 = 0x11, 0x87

WS_DISABLED, WS_VSCROLL, ES_MULTILINE, ES_READONLY = 0x08000000, 0x00200000, 0x0004, 0x0800

LOG_TEXT = "第一行\r\n第二行\t制表\\反斜杠"


class DriverTest(harness.E2ETestCase):

    def launch(self, exit_code=0, start_box=False, find=True):
        """The fixture in a fresh work folder, with a caption of this test's
        own, and a driver attached to it unless find is False."""
        self.work = self.work_folder(exe=FIXTURE, deploy=False)
        self.caption = "驱动测试 " + self._testMethodName
        args = [self.caption, exit_code] + (["startbox"] if start_box else [])
        self.program = self.start(self.work, FIXTURE, args)
        d = self.driver()
        if find:
            d.find(self.caption)
        return d

    def test_reads_every_kind_of_control(self):
        d = self.launch()
        self.assertEqual(d.caption(), self.caption)
        self.assertEqual(d.text(0), self.caption)
        self.assertEqual(d.text(INPUT), "你好，世界")
        self.assertEqual(d.text(LOG), LOG_TEXT)
        states = {c: (d.enabled(c), d.visible(c)) for c in (0, ASK, DISABLED, HIDDEN)}
        self.assertEqual(states, {0: (True, True), ASK: (True, True),
                                  DISABLED: (False, True), HIDDEN: (True, False)})
        self.assertEqual(d.progress(PROGRESS), (42, 0, 100))
        self.assertEqual(d.status_parts(STATUS), [180, 360])
        self.assertEqual(d.status(STATUS, 0), "Velquor机具有限公司")
        self.assertEqual(d.status(STATUS, 1), "   2011年9月16日8时5分")
        self.assertEqual(d.status(STATUS, 2, check=False).fields, ["no part 2"])
        self.assertEqual(d.combo(BAUD), harness.Combo(1, "9600", 3, 9600))
        self.assertEqual(d.combo_items(BAUD), [("4800", 4800), ("9600", 9600), ("一万九千二", 19200)])
        self.assertEqual(d.focus(), INPUT)
        self.assertTrue(d.exists())
        [w] = d.windows(self.caption)
        self.assertTrue(w.visible)
        self.assertEqual(d.text(999, check=False).fields, ["no control 999"])
        self.assertEqual(d.controls(), [
            (INPUT, "Edit"), (LOG, "Edit"), (RESULT, "Edit"), (BAUD, "ComboBox"),
            (ASK, "Button"), (ERROR, "Button"), (OPEN, "Button"), (DISABLED, "Button"),
            (HIDDEN, "Button"), (TOGGLE, "Button"), (MOVE_FOCUS, "Button"), (EXIT, "Button"),
            (PROGRESS, "msctls_progress32"), (STATUS, "msctls_statusbar32")])
        style, ex_style, kind = d.style(LOG)
        self.assertEqual(kind, "Edit")
        self.assertEqual(style & (ES_MULTILINE | ES_READONLY | WS_VSCROLL),
                         ES_MULTILINE | ES_READONLY | WS_VSCROLL)
        self.assertEqual(d.style(DISABLED)[0] & WS_DISABLED, WS_DISABLED)
        self.assertEqual(d.style(INPUT)[0] & (ES_READONLY | WS_DISABLED), 0)

    def test_screenshot_of_the_window(self):
        d = self.launch()
        x, y, w, h = d.rect()
        bx, by, bw, bh = d.rect(ASK)
        self.assertTrue(x < bx and bx + bw < x + w and y < by and by + bh < y + h)
        out = subprocess.run([str(harness.SCREENSHOT), str(self.work / "window.png"),
                              "%dx%d+%d+%d" % (w, h, x, y)],
                             capture_output=True, text=True, check=True).stdout.strip()
        png = Path(out).read_bytes()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", png[16:24]), (w, h))

    def test_click_refuses_what_an_operator_cannot_press(self):
        d = self.launch()
        self.assertEqual(d.click(DISABLED, check=False).fields, ["disabled"])
        self.assertEqual(d.click(HIDDEN, check=False).fields, ["hidden"])
        # Posted messages arrive in order: had either press gone out, its
        # result would have been overwritten only now.
        d.click(TOGGLE)
        d.wait_text(RESULT, "toggled")
        self.assertEqual(d.focus(), TOGGLE, "a click gives the button the focus")
        d.click(DISABLED)
        d.wait_text(RESULT, "pressed 106")
        d.click(HIDDEN)
        d.wait_text(RESULT, "pressed 107")
        d.click(MOVE_FOCUS)
        d.wait_text(RESULT, "focus")
        self.assertEqual(d.focus(), BAUD)

    def test_menu_commands_arrive(self):
        d = self.launch()
        d.menu(MENU_COUNT)
        d.menu(MENU_COUNT)
        d.wait_text(RESULT, "menu 2")

    def test_message_boxes_read_and_answered(self):
        d = self.launch()
        main_hwnd, _ = d.find(self.caption)
        for answer in ("no", "yes"):
            d.click(ASK)
            self.assertEqual(d.msgbox(), (self.caption, "要继续吗？\n第二行"))
            self.assertEqual(d.msg_buttons(), [(6, "是(&Y)"), (7, "否(&N)")])
            # The box carries the window's caption but is not a window of
            # that caption.
            self.assertEqual([w.hwnd for w in d.windows(self.caption)], [main_hwnd])
            self.assertEqual(d.find(self.caption)[0], main_hwnd)
            d.answer(answer)
            d.wait_text(RESULT, answer)
        self.assertEqual(d.answer("ok", check=False).fields, ["no message box"])

        d.click(ERROR)
        self.assertEqual(d.msgbox(), (self.caption, "出错了"))
        self.assertEqual(d.msg_buttons(), [(1, "确定")])
        self.assertEqual(d.answer("yes", check=False).fields, ["no button yes"])
        d.answer("ok")
        d.wait_text(RESULT, "ok")

    def test_box_before_the_window_is_shown(self):
        d = self.launch(exit_code=0, start_box=True, find=False)
        self.assertEqual(d.find(self.caption, 500, check=False).fields, ["timeout"])
        d.find(self.caption, hidden=True)
        self.assertFalse(d.visible(0))
        self.assertEqual(d.msgbox(), (self.caption, "启动前的提示"))
        d.answer("ok")
        self.assertEqual(d.wait_exit(), 0)

    def test_open_dialog_filled_in_and_cancelled(self):
        d = self.launch()
        package = self.work / "固件 1.mub"
        package.write_bytes(b"x")
        d.click(OPEN)
        dialog = d.open_dialog()
        self.assertEqual(dialog, harness.OpenDialog("打开文件", harness.windows_path(self.work),
                                                    "升级文件(*.mub)"))
        d.open_file(harness.windows_path(package))
        d.wait_text(RESULT, harness.windows_path(package))

        d.click(OPEN)
        d.open_dialog()
        d.open_cancel()
        d.wait_text(RESULT, "cancel")
        self.assertEqual(d.open_cancel(check=False).fields, ["no open dialog"])

    def test_exit_code_reported(self):
        cases = [("close", 0), ("menu", 300), ("click", 7)]
        for how, code in cases:
            with self.subTest(how=how):
                d = self.launch(exit_code=code)
                if how == "close":
                    d.close()
                elif how == "menu":
                    d.menu(MENU_EXIT)
                else:
                    d.click(EXIT)
                self.assertEqual(d.wait_exit(), code)
                self.assertEqual(self.program.wait(), code & 0xFF)
                self.assertFalse(d.exists())
                self.assertEqual(d.text(INPUT, check=False).fields, ["window gone"])

    def test_waits_time_out(self):
        d = self.launch()
        self.assertEqual(d.wait_contains(INPUT, "世界"), "你好，世界")
        self.assertEqual(d.wait_text(INPUT, "你好", 200, check=False).fields,
                         ["timeout", "你好，世界"])
        self.assertEqual(d.msgbox(200, check=False).fields, ["timeout"])
        self.assertEqual(d.open_dialog(200, check=False).fields, ["timeout"])
        self.assertEqual(d.wait_exit(200, check=False).fields, ["timeout"])
        self.assertEqual(d.find("没有这个窗口", 200, check=False).fields, ["timeout"])

    def test_escapes_and_one_result_per_command(self):
        d = self.launch()
        # The text travels escaped in both directions.
        self.assertEqual(d.wait_text(LOG, LOG_TEXT, 1000), LOG_TEXT)
        replies = [d.call(*c, check=False) for c in [
            ("nosuch",), ("click",), ("find", "x", "soon"), ("status", STATUS, "one"),
            ("answer", "maybe"), ("sleep", 1)]]
        self.assertEqual([r.fields for r in replies], [
            ["unknown command: nosuch"], ["usage: click ID"], ["not a number: soon"],
            ["not a number: one"], ["no message box"], []])
        self.assertEqual(d.caption(), self.caption)

    def test_minimize_restore_and_foreground(self):
        first = self.launch()
        first_caption = self.caption
        self.caption += " 2"
        second = self.driver()
        self.start(self.work, FIXTURE, [self.caption])
        second.find(self.caption)
        # The new window's activation arrives asynchronously under Wine.
        for _ in range(50):
            if first.foreground() == (False, self.caption):
                break
            first.sleep(100)
        self.assertEqual(first.foreground(), (False, self.caption))
        self.assertEqual(second.foreground(), (True, self.caption))
        first.minimize()
        self.assertTrue(first.iconic())
        self.assertFalse(second.iconic())
        first.restore()
        self.assertFalse(first.iconic())
        self.assertEqual(first.caption(), first_caption)

    def test_key_presses_reach_global_hot_keys(self):
        d = self.launch()
        d.key(VK_F24)
        d.wait_text(RESULT, "hotkey F24")
        d.key(VK_CONTROL, VK_F24)
        d.wait_text(RESULT, "hotkey Ctrl+F24")

    def test_resources_follow_what_the_process_holds(self):
        d = self.launch()
        _, pid = d.find(self.caption)
        linux = harness.linux_pid(self.work / FIXTURE)
        before, linux_before = d.resources(), harness.proc_status(linux)
        self.assertGreater(before.handles, 0)
        self.assertEqual(before.threads, 1)
        # Another process, named by its pid, reads the same.
        self.assertEqual(d.resources(pid)[:2], before[:2])
        d.menu(MENU_HOLD)
        d.wait_text(RESULT, "held")
        held, linux_held = d.resources(), harness.proc_status(linux)
        self.assertEqual(held.handles - before.handles, HELD_HANDLES)
        self.assertEqual(held.threads - before.threads, HELD_THREADS)
        self.assertGreaterEqual(held.private_bytes - before.private_bytes, HELD_BYTES)
        self.assertGreaterEqual(held.working_set - before.working_set, HELD_BYTES)
        # The Linux side sees the same threads and pages.
        self.assertEqual(linux_held["Threads"] - linux_before["Threads"], HELD_THREADS)
        self.assertGreaterEqual(linux_held["VmRSS"] - linux_before["VmRSS"], HELD_BYTES)
        d.menu(MENU_RELEASE)
        d.wait_text(RESULT, "released")
        after = d.resources()
        self.assertEqual(after[:2], before[:2])
        self.assertGreaterEqual(held.private_bytes - after.private_bytes, HELD_BYTES)
        d.close()
        d.wait_exit()
        # The driver's own handle keeps the ended process known by its pid.
        for by_pid in (None, pid):
            self.assertEqual(d.resources(by_pid, check=False).fields, ["process ended"])
        # Process ids are multiples of 4: 3 is never one.
        self.assertEqual(d.resources(3, check=False).fields, ["no process 3"])


if __name__ == "__main__":
    harness.main()

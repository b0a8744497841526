"""The library of the end-to-end tests: the real programs under Wine, driven
from outside through bin/uidriver.exe as an operator would drive them.

A test is a plain script run by Debian's /usr/bin/python3 (standard library
only), usually a unittest module that ends with ``harness.main()``::

    import harness

    class StartTest(harness.E2ETestCase):
        def test_window(self):
            work = self.work_folder(exe="mubflash.exe")
            self.start(work, "mubflash.exe")
            d = self.driver()
            d.find("...")
            self.assertEqual(d.text(1003), "")

The bin folder comes from ``--bin-dir DIR`` (ctest passes it, see
mub_add_e2e in tests/e2e/MubE2E.cmake) or the environment variable
MUB_BIN_DIR. Wine runs through scripts/wine-run.sh, so MUB_WINE_ROOT, when
set, chooses the prefix and display. The harness never ends the wineserver:
other programs of the prefix may be running. Under ctest every suite runs in
a Wine session of its own (scripts/wine-session.sh), with its work folders
under MUB_E2E_WORK, so that suites run side by side.
"""

import contextlib
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
from collections import namedtuple
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WINE_RUN = ROOT / "scripts" / "wine-run.sh"
WINE_ENV = ROOT / "scripts" / "wine-env.sh"
SCREENSHOT = ROOT / "tools" / "screenshot.sh"

# How much longer than a command's own time-out the harness waits for its
# result line before it takes the driver for stuck.
REPLY_MARGIN_S = 15.0
# The wait for a result when the driver's own default time-out applies (at
# most 20 s) or the command has none (an answer of the target: at most 5 s).
DEFAULT_REPLY_S = 60.0
# The driver's default time-out of find, for find(hidden=True).
FIND_MS = 20000

_bin_dir = None


def bin_dir():
    """The build's bin folder: --bin-dir, else MUB_BIN_DIR."""
    global _bin_dir
    if _bin_dir is None:
        value = os.environ.get("MUB_BIN_DIR")
        if not value:
            raise RuntimeError("no bin folder: pass --bin-dir DIR or set MUB_BIN_DIR")
        _bin_dir = Path(value).resolve()
    return _bin_dir


def windows_path(path):
    """The path as a Windows program of the prefix sees it (drive Z: is /)."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def escape(text):
    return (text.replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\n", "\\n").replace("\r", "\\r"))


def unescape(field):
    out = []
    i = 0
    while i < len(field):
        c = field[i]
        if c == "\\" and i + 1 < len(field):
            n = field[i + 1]
            mapped = {"\\": "\\", "t": "\t", "n": "\n", "r": "\r"}.get(n)
            if mapped is not None:
                out.append(mapped)
                i += 2
                continue
        out.append(c)
        i += 1
    return "".join(out)


class DriverError(Exception):
    """A command answered "err"; reason is the first field."""

    def __init__(self, command, fields):
        self.command = command
        self.fields = fields
        self.reason = fields[0] if fields else ""
        super().__init__("%s: %s" % (" ".join(command), "\t".join(fields)))


Reply = namedtuple("Reply", "ok fields")
Window = namedtuple("Window", "hwnd pid visible caption")
Combo = namedtuple("Combo", "index text count data")
OpenDialog = namedtuple("OpenDialog", "title folder filter")
Usage = namedtuple("Usage", "handles threads private_bytes working_set")


class Driver:
    """One uidriver.exe under Wine, talked to through two pipes.

    Every method sends one command and reads its one result line. Methods
    raise DriverError when the driver answers "err", unless check=False is
    given, in which case they return the Reply. Time-outs are milliseconds,
    as the driver takes them.
    """

    def __init__(self, transcript=None):
        self.transcript = transcript
        self._transcript = open(transcript, "w", encoding="utf-8") if transcript else None
        self._stderr = open(str(transcript) + ".stderr", "wb") if transcript else subprocess.DEVNULL
        self._proc = subprocess.Popen(
            [str(WINE_RUN), str(bin_dir() / "uidriver.exe")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr)
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self._proc.stdout:
            self._lines.put(raw.decode("utf-8", errors="replace").rstrip("\r\n"))
        self._lines.put(None)

    def _log(self, text):
        if self._transcript:
            self._transcript.write(text + "\n")
            self._transcript.flush()

    def call(self, *command, check=True, wait_s=DEFAULT_REPLY_S):
        """Sends one command (name and arguments) and returns its Reply."""
        words = [str(w) for w in command]
        self._log("> " + "\t".join(words))
        self._proc.stdin.write(("\t".join(escape(w) for w in words) + "\n").encode("utf-8"))
        self._proc.stdin.flush()
        try:
            line = self._lines.get(timeout=wait_s)
        except queue.Empty:
            # A late answer would pair with the next command: end the driver.
            self._proc.kill()
            raise RuntimeError("uidriver gave no result for %r within %.0f s" % (words, wait_s))
        if line is None:
            raise RuntimeError("uidriver ended during %r" % (words,))
        self._log("< " + line)
        status, *rest = line.split("\t")
        if status not in ("ok", "err"):
            raise RuntimeError("uidriver answered %r" % line)
        reply = Reply(status == "ok", [unescape(f) for f in rest])
        if check and not reply.ok:
            raise DriverError(words, reply.fields)
        return reply

    def _timed(self, name, args, timeout_ms, check, after=()):
        """A command whose time-out argument follows args (and precedes
        after); without one the driver's default applies."""
        if timeout_ms is None:
            return self.call(name, *args, *after, check=check)
        return self.call(name, *args, timeout_ms, *after, check=check,
                         wait_s=timeout_ms / 1000.0 + REPLY_MARGIN_S)

    @staticmethod
    def _value(reply, convert):
        return convert(reply) if reply.ok else reply

    # Attaching to a window.
    def find(self, caption, timeout_ms=None, hidden=False, check=True):
        """Waits for a top-level window (visible unless hidden=True) with
        exactly this caption; returns (hwnd, pid)."""
        if hidden and timeout_ms is None:
            timeout_ms = FIND_MS
        r = self._timed("find", [caption], timeout_ms, check, ["hidden"] if hidden else [])
        return self._value(r, lambda r: (int(r.fields[0], 16), int(r.fields[1])))

    def windows(self, caption=None, check=True):
        """Top-level windows (no message boxes) with this caption, or all
        visible ones with a caption."""
        r = self.call("windows", *([caption] if caption is not None else []), check=check)

        def parse(r):
            out = []
            for f in r.fields[1:]:
                hwnd, pid, visible, title = f.split(" ", 3)
                out.append(Window(int(hwnd, 16), int(pid), visible == "1", title))
            return out
        return self._value(r, parse)

    # Operator actions; all return at once, the target acts on its own time.
    def click(self, control, check=True):
        return self.call("click", control, check=check)

    def menu(self, command, check=True):
        return self.call("menu", command, check=check)

    def close(self, check=True):
        return self.call("close", check=check)

    def minimize(self, check=True):
        """As the caption's minimise box: WM_SYSCOMMAND SC_MINIMIZE."""
        return self.call("minimize", check=check)

    def restore(self, check=True):
        return self.call("restore", check=check)

    def key(self, *vks, check=True):
        """Presses the virtual keys as one chord (key(0x11, 0x4F): Ctrl+O)."""
        return self.call("key", *vks, check=check)

    # Reading the current window; control 0 is the window itself.
    def text(self, control=0, check=True):
        return self._value(self.call("text", control, check=check), lambda r: r.fields[0])

    def enabled(self, control=0, check=True):
        return self._value(self.call("enabled", control, check=check), lambda r: r.fields[0] == "1")

    def visible(self, control=0, check=True):
        return self._value(self.call("visible", control, check=check), lambda r: r.fields[0] == "1")

    def focus(self, check=True):
        """The number of the control with the keyboard focus (0: the window)."""
        return self._value(self.call("focus", check=check), lambda r: int(r.fields[0]))

    def progress(self, control, check=True):
        """(position, low, high) of a progress bar."""
        return self._value(self.call("progress", control, check=check),
                           lambda r: tuple(int(f) for f in r.fields))

    def status(self, control, part, check=True):
        return self._value(self.call("status", control, part, check=check), lambda r: r.fields[0])

    def status_parts(self, control, check=True):
        """The right edges of the status bar's parts, in pixels."""
        return self._value(self.call("statusparts", control, check=check),
                           lambda r: [int(f) for f in r.fields[1:]])

    def combo(self, control, check=True):
        """Combo(index, text, count, data) of the selection; index -1, text
        "" and data None when nothing is selected."""
        def parse(r):
            f = r.fields
            return Combo(int(f[0]), f[1], int(f[2]), int(f[3]) if f[3] else None)
        return self._value(self.call("combo", control, check=check), parse)

    def combo_items(self, control, check=True):
        """[(text, data), ...] of every item."""
        def parse(r):
            f = r.fields[1:]
            return [(f[i], int(f[i + 1])) for i in range(0, len(f), 2)]
        return self._value(self.call("comboitems", control, check=check), parse)

    def caption(self, check=True):
        return self._value(self.call("caption", check=check), lambda r: r.fields[0])

    def controls(self, check=True):
        """[(id, class), ...] of the window's children in the window
        system's order (that of the template, and the tab order)."""
        def parse(r):
            return [(int(f.split(" ", 1)[0]), f.split(" ", 1)[1]) for f in r.fields[1:]]
        return self._value(self.call("controls", check=check), parse)

    def style(self, control=0, check=True):
        """(style, extended style, class) of the window or a control."""
        return self._value(self.call("style", control, check=check),
                           lambda r: (int(r.fields[0], 16), int(r.fields[1], 16), r.fields[2]))

    def iconic(self, check=True):
        return self._value(self.call("iconic", check=check), lambda r: r.fields[0] == "1")

    def foreground(self, check=True):
        """(whether the window is the foreground window, the caption of
        the one that is)."""
        return self._value(self.call("foreground", check=check),
                           lambda r: (r.fields[0] == "1", r.fields[1]))

    def exists(self, check=True):
        return self._value(self.call("exists", check=check), lambda r: r.fields[0] == "1")

    def rect(self, control=0, check=True):
        """(x, y, width, height) of the window or a control on the screen
        (the virtual desktop, which lies at the display's top left)."""
        return self._value(self.call("rect", control, check=check),
                           lambda r: tuple(int(f) for f in r.fields))

    # Waits, inside the driver.
    def wait_text(self, control, text, timeout_ms=None, check=True):
        return self._value(self._timed("waittext", [control, text], timeout_ms, check),
                           lambda r: r.fields[0])

    def wait_contains(self, control, text, timeout_ms=None, check=True):
        return self._value(self._timed("waitcontains", [control, text], timeout_ms, check),
                           lambda r: r.fields[0])

    def wait_exit(self, timeout_ms=None, check=True):
        """The exit code of the window's process, once it has ended."""
        return self._value(self._timed("waitexit", [], timeout_ms, check), lambda r: int(r.fields[0]))

    # Message boxes of the window's process.
    def msgbox(self, timeout_ms=None, check=True):
        """Waits for a message box; returns (title, text)."""
        return self._value(self._timed("msgbox", [], timeout_ms, check), lambda r: tuple(r.fields[:2]))

    def box_within(self, timeout_ms):
        """(title, text) of a message box that shows within timeout_ms, or
        None."""
        r = self._timed("msgbox", [], timeout_ms, False)
        return tuple(r.fields[:2]) if r.ok else None

    def msg_buttons(self, check=True):
        """[(id, text), ...] of the current message box's buttons."""
        def parse(r):
            return [(int(f.split(" ", 1)[0]), f.split(" ", 1)[1]) for f in r.fields]
        return self._value(self.call("msgbuttons", check=check), parse)

    def answer(self, button, check=True):
        """Presses ok, yes, no, cancel (or a button number) and waits until
        the box has gone."""
        return self.call("answer", button, check=check)

    # The open-file dialog of the window's process.
    def open_dialog(self, timeout_ms=None, title=None, check=True):
        """Waits for the dialog; returns OpenDialog(title, folder, filter)."""
        if title is not None and timeout_ms is None:
            timeout_ms = 10000
        r = self._timed("opendialog", [], timeout_ms, check, [title] if title is not None else [])
        return self._value(r, lambda r: OpenDialog(*r.fields[:3]))

    def open_file(self, path, check=True):
        """Types the path (a Windows path, see windows_path) into the file
        name field and presses the open button."""
        return self.call("openfile", path, check=check)

    def open_cancel(self, check=True):
        return self.call("opencancel", check=check)

    def resources(self, pid=None, check=True):
        """Usage(handles, threads, private bytes, working set) of the
        window's process, or of the process with this (Windows) pid."""
        r = self.call("resources", *([pid] if pid is not None else []), check=check)
        return self._value(r, lambda r: Usage(*(int(f) for f in r.fields[:4])))

    def sleep(self, ms):
        return self.call("sleep", ms, wait_s=ms / 1000.0 + REPLY_MARGIN_S)

    def quit(self):
        """Ends the driver; safe to call more than once."""
        if self._proc.poll() is None:
            try:
                self._proc.stdin.write(b"quit\n")
                self._proc.stdin.close()
                self._proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self._proc.kill()
                self._proc.wait()
        self._reader.join(timeout=5)
        self._proc.stdout.close()
        if self._transcript:
            self._transcript.close()
            self._transcript = None
        if self._stderr is not subprocess.DEVNULL:
            self._stderr.close()
            self._stderr = subprocess.DEVNULL


class Program:
    """A Windows program started under Wine; `wine PROGRAM` returns the
    Windows exit code (the low 8 bits of it, as any Unix exit status)."""

    def __init__(self, exe, args=(), cwd=None, log=None):
        self.exe = Path(exe)
        self._log = open(log, "wb") if log else subprocess.DEVNULL
        self._proc = subprocess.Popen(
            [str(WINE_RUN), str(self.exe)] + [str(a) for a in args],
            cwd=str(cwd or self.exe.parent), stdin=subprocess.DEVNULL,
            stdout=self._log, stderr=subprocess.STDOUT)

    def running(self):
        return self._proc.poll() is None

    def wait(self, timeout_s=30):
        """The exit status once the program has ended; raises
        subprocess.TimeoutExpired when it is still running after timeout_s."""
        return self._proc.wait(timeout=timeout_s)

    def kill(self):
        if self.running():
            self._proc.kill()
            self._proc.wait()

    def close_log(self):
        if self._log is not subprocess.DEVNULL:
            self._log.close()
            self._log = subprocess.DEVNULL


def screenshot(out, geometry=None):
    """A screenshot of the virtual display into out (PNG, or another format
    that ImageMagick takes from the name, such as .pgm), cropped to the
    geometry "WxH+X+Y" if given; the path, or None when none could be
    taken."""
    r = subprocess.run([str(SCREENSHOT), str(out)] + ([geometry] if geometry else []),
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


# The operator's settings and the packages.

def cfg_ini(port="COM1", baud="57600", path="", count="0"):
    """cfg.ini as the program writes it, as code page 936 bytes."""
    return ("[Port]\r\nPort=%s\r\nBaudRate=%s\r\n[History]\r\nFilePath=%s\r\n"
            "[ImportHistory]\r\nCount=%s\r\n" % (port, baud, path, count)).encode("gbk")


def read_cfg_ini(work):
    """{key: value} of the cfg.ini in work (sections ignored)."""
    text = (Path(work) / "cfg.ini").read_bytes().decode("gbk")
    return dict(line.split("=", 1) for line in text.split("\r\n") if "=" in line)


def package_file(model, hardware, software, image):
    """The bytes of a package under the bin folder's deploy.ini key, made by
    tests/package/make_fixtures.py without the program's code."""
    sys.path.insert(0, str(ROOT / "tests" / "package"))
    import make_fixtures as fx
    key = fx.package_key(bin_dir() / "deploy.ini")
    body = fx.body_of(model, hardware, software, image.hex().upper())
    return fx.rc4(key, fx.container(fx.seal(body)))


PACKAGE_LOADED = "文件读取成功。."


def load_package(driver, path, timeout_ms=10000):
    """Opens the package at path through button 1022 and the open dialog,
    as the operator does, and waits until the program has accepted it."""
    driver.click(1022)
    driver.open_dialog(title="打开文件")
    driver.open_file(windows_path(path))
    driver.wait_text(1016, PACKAGE_LOADED, timeout_ms)


# What the tool shows in a run, as code page 936 texts decoded.

CAPTION = "Velquor点钞机升级工具v1.0"
UPGRADE, DETECT, STOP = "升级(F8)", "型号检测", "停止"
OPEN = "打开文件"
CLOCK = re.compile(r"^ {3,}\d{4}年\d{1,2}月\d{1,2}日\d{1,2}时\d{1,2}分$")
YES_NO, OK = ["是(&Y)", "否(&N)"], ["确定"]

CONNECTED = "检测到USB设备，正在联机...\r\n开始读取机器信息...\r\n机器信息读取成功！\r\n"
STARTING = "开始更新...\r\n"
UPDATING = "更新中！请稍等...\r\n"
RESENDING = "通讯超时！重发数据！\r\n"
# After the completion lines, when a frame went again after a wait that heard
# no answer (or only stray bytes): the machine may hold a block twice.
ANSWER_LOST = "注意：有数据块的应答丢失，机器可能重复写入了数据块，请再升级一次。\r\n"

ASK_SAME = "软件版本相同,是否继续更新！“是”继续，“否”不更新。"
ASK_OLDER = "升级文件是旧版本，是否继续更新！“是”继续，“否”不更新"
HARDWARE_MISMATCH = "硬件版本不匹配！请选择正确的文件。"
MODEL_MISMATCH = "型号不匹配！请选择正确的文件。"
SAME_DECLINED = "软件版本相同！您取消了本次更新。"
OLDER_DECLINED = "升级文件是旧版本！您取消了本次更新。"
QUERY_FAILED = "机器信息读取失败！请选择其他波特率,或者请重新插拔USB线。"
QUERY_FAILED_BOX = "机器信息读取失败！请选择其他波特率,或者请重新插拔USB连接线。"
ECHO_FAILED = "联机失败！！！通讯超时！请选择其他波特率,或者检查串口设置是否正确。"
TIMED_OUT = "升级失败！！！通讯超时。"
TOO_LARGE = "升级失败！！！文件长度超过芯片容量。"
CHECKSUM_ERROR = "升级失败！！！校验错误。"
TOO_LARGE_OR_CHECKSUM = "升级失败！！！校验错误或文件长度超过芯片容量。"
DEVICE_LOST = ("设备被拔出或其他错误！！！请重新插拔USB线，然后打开机器电源。\r\n"
               "点击升级或连续按钮按钮重新升级")
DEVICE_LOST_BOX = DEVICE_LOST.replace("USB线", "USB连接线")
USB_NO_DEVICE = "未检测到USB设备，请插上USB线或拔出USB线重新插入，然后打开机器电源。"
COM_CONNECTING = "联机中..."
STOPPED = "升级被停止！"
PROBE_SEND_FAILED = "设备被拔出或其他错误！！！请重新插拔USB连接线，然后打开机器电源。"
SEND_FAILED = "设备被拔出或其他错误！！！请重新插拔USB线，然后打开机器电源。"
SCAN_TIMED_OUT = ("通讯连接超时！！！\r\n未检测到USB设备或USB设备号被占用，关闭其他程序，"
                  "重新插入USB线，然后打开机器电源。")


def completed_log(resends, answer_lost=False):
    """The message area after a completed upgrade with this many resend
    lines, and the warning when an answer was lost on the way."""
    return re.compile("^" + re.escape(CONNECTED + STARTING + UPDATING + RESENDING * resends
                                      + "升级完成！\r\n耗时:")
                      + r"\d+(\.\d{1,3})?" + re.escape("秒\r\n" + (ANSWER_LOST if answer_lost else ""))
                      + "$")


# The emulated machine, behind the stand-in bridge library or a COM port.

def native_bin_dir():
    """The native build's bin folder (machine_emulator): MUB_NATIVE_BIN_DIR,
    else build/native/bin of this tree."""
    value = os.environ.get("MUB_NATIVE_BIN_DIR")
    return Path(value) if value else ROOT / "build" / "native" / "bin"


def wine_prefix():
    """The prefix that scripts/wine-run.sh runs programs in."""
    r = subprocess.run(["bash", "-c", '. "$1" && printf %s "$WINEPREFIX"', "-", str(WINE_ENV)],
                       env=dict(os.environ, MUB_WINE_NO_SETUP="1"),
                       capture_output=True, text=True, check=True)
    return Path(r.stdout)


def machine_config(settings):
    """The emulator's configuration file (UTF-8) for {key: value}."""
    return "".join("%s=%s\n" % (k, v) for k, v in settings.items())


def _wait_for_paths(paths, timeout_s=5.0):
    deadline = time.monotonic() + timeout_s
    while not all(Path(p).exists() for p in paths):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class ComPorts:
    """The prefix's COM ports (dosdevices/comN links), changed for a while
    and put back as they were by restore(). Wine's mount manager links com1
    and up to the host's /dev/ttyS* when a session starts: a scan over the
    ports meets them unless they are changed here."""

    def __init__(self):
        self._folder = wine_prefix() / "dosdevices"
        self._saved = {}

    def _link(self, n):
        link = self._folder / ("com%d" % n)
        if n not in self._saved:
            self._saved[n] = os.readlink(link) if link.is_symlink() else None
        if link.is_symlink():
            link.unlink()
        return link

    def map(self, n, tty):
        self._link(n).symlink_to(tty)

    def unmap(self, n):
        self._link(n)

    def restore(self):
        for n, target in self._saved.items():
            link = self._folder / ("com%d" % n)
            if link.is_symlink():
                link.unlink()
            if target is not None:
                link.symlink_to(target)
        self._saved.clear()


class _Background:
    """A Linux program of a test's set-up, its messages to a log file."""

    def __init__(self, args, log, stdout=subprocess.DEVNULL):
        self._log = open(log, "wb")
        self._proc = subprocess.Popen([str(a) for a in args], stdin=subprocess.DEVNULL,
                                      stdout=stdout, stderr=self._log)

    def stop(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            self._proc.wait()
        if self._proc.stdout:
            self._proc.stdout.close()
        self._log.close()


class SerialPair(_Background):
    """A socat pseudo-terminal pair: host, the end that the prefix maps as a
    COM port, and machine, the Linux end. Nobody on the machine end makes a
    port that opens and never answers."""

    def __init__(self, folder, name):
        self.host = Path(folder) / (name + ".host")
        self.machine = Path(folder) / (name + ".machine")
        super().__init__(["socat", "pty,raw,echo=0,link=%s" % self.host,
                          "pty,raw,echo=0,link=%s" % self.machine],
                         Path(folder) / (name + ".socat.log"))
        if not _wait_for_paths([self.host, self.machine]):
            self.stop()
            raise RuntimeError("socat made no pair %s" % name)


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port (Linux's table of TCP
    sockets: no connection is made to find out)."""
    local = "0100007F:%04X" % port
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1] == local and fields[3] == "0A":
            return True
    return False


class TcpServer:
    """A network serial server in front of a tty, as a site puts one in
    front of a machine's serial line: socat listening on a free port of
    127.0.0.1 (address "127.0.0.1:PORT"), opening the tty raw for each
    connection it accepts. A real server sends what the line brings at
    once: nodelay, or socat keeps Nagle's rule and holds back the rest of
    each answer, which the Windows build has no way to hurry. stop() ends
    the server, the listener and every connection it serves: the tool's
    next connect is refused, a connection open at the time ends."""

    def __init__(self, folder, name, tty):
        self.port = free_port()
        self.address = "127.0.0.1:%d" % self.port
        self._log = open(Path(folder) / (name + ".server.log"), "wb")
        # Each connection is served by a child of its own, which outlives
        # the listener unless the whole process group is ended.
        # -t 0: the child of a connection that the tool has closed ends at
        # once instead of reading the tty for another half second beside
        # the next connection's child, which then loses the line (a station
        # connects again to probe right after a run's close).
        self._proc = subprocess.Popen(
            ["socat", "-t", "0", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,nodelay" % self.port,
             "FILE:%s,raw,echo=0" % tty],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._log,
            start_new_session=True)
        deadline = time.monotonic() + 5
        while not listening(self.port):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("socat does not listen on %s" % self.address)
            time.sleep(0.02)

    def stop(self):
        if self._log.closed:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self._proc.pid, signal.SIGTERM)
        self._proc.wait()
        # The children serving connections end on their own time; until
        # they have, one of them may still hold the listening socket.
        deadline = time.monotonic() + 5
        while listening(self.port) and time.monotonic() < deadline:
            time.sleep(0.02)
        self._log.close()


class Ser2net:
    """ser2net, the network serial server that factories run on Linux
    boxes, in front of ttys as a site sets it up: one YAML file with a
    telnet(rfc2217) accepter on a free port of 127.0.0.1 for each tty, which
    it opens by its real path (not a socat link) for each connection, and
    run in the foreground. The connector's rate is one the tests never ask
    for, so that a rate read on the tty is the tool's. Without chardelay
    (ser2net's wait of a few characters' time before it sends what the line
    brought): a site that leaves it on makes every answer a millisecond or
    more late. addresses[i] is "127.0.0.1:PORT" of ttys[i] (address and
    port those of the first); stop() ends the
    server and every connection it serves: the tool's next connect is
    refused, a connection open at the time ends."""

    SETTING = "57600n81"

    def __init__(self, folder, name, ttys, chardelay=False):
        self.ports = [free_port() for _ in ttys]
        self.addresses = ["127.0.0.1:%d" % port for port in self.ports]
        self.port, self.address = self.ports[0], self.addresses[0]
        config = Path(folder) / (name + ".ser2net.yaml")
        config.write_text("".join(
            "connection: &%s%d\n"
            "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
            "  connector: serialdev,%s,%s,local\n"
            "  options:\n"
            "    chardelay: %s\n"
            % (re.sub(r"\W", "_", name), i, port, os.path.realpath(tty), self.SETTING,
               "true" if chardelay else "false")
            for i, (port, tty) in enumerate(zip(self.ports, ttys))), encoding="utf-8")
        self._log = open(Path(folder) / (name + ".ser2net.log"), "wb")
        # -u: no UUCP lock files, which a test that ends by a kill would
        # leave behind for the next run's ptys of the same number.
        self._proc = subprocess.Popen(["ser2net", "-n", "-d", "-u", "-c", str(config)],
                                      stdin=subprocess.DEVNULL, stdout=self._log,
                                      stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 5
        while not all(listening(port) for port in self.ports):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net does not listen on %s; see %s"
                                   % (", ".join(self.addresses), self._log.name))
            time.sleep(0.02)

    def stop(self):
        if self._log.closed:
            return
        if self._proc.poll() is None:
            self._proc.terminate()
            self._proc.wait()
        self._log.close()


def tty_rate(path):
    """The rate a tty is set to, in baud, read with termios (on the server's
    end of a socat pair: socat does not carry settings across)."""
    import termios
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        speed = termios.tcgetattr(fd)[5]
    finally:
        os.close(fd)
    rates = {getattr(termios, name): int(name[1:]) for name in dir(termios)
             if re.fullmatch(r"B\d+", name)}
    return rates.get(speed, speed)


def check_server_faults(test, records, addresses, rows):
    """Checks the records ({label: record}) of machines reached through
    servers that failed, a subtest per row (label, reason, message start,
    cause): the record names the server's address (addresses[label]), has
    failed for the reason with the message, and its system error is the
    address followed by what the pattern cause matches, or empty for a
    cause of None."""
    for label, reason, message, cause in rows:
        with test.subTest(label):
            r = records[label]
            address = addresses[label]
            test.assertEqual([r["port"], r["result"], r["reason"]],
                             ["tcp:" + address, "failed", reason], r)
            test.assertTrue(r["message"].startswith(message), r)
            if cause is None:
                test.assertEqual(r["systemError"], "", r)
            else:
                test.assertRegex(r["systemError"], "^%s%s$" % (re.escape(address), cause))


class MachineEmulator(_Background):
    """machine_emulator serving its configuration file's machine on a tty;
    its messages go to log."""

    def __init__(self, config, tty, log):
        exe = native_bin_dir() / "machine_emulator"
        if not exe.exists():
            raise RuntimeError("no %s: build the native preset first" % exe)
        super().__init__([exe, "--config=%s" % config, tty], log, stdout=subprocess.PIPE)
        if self._proc.stdout.readline().strip() != b"ready":
            self.stop()
            raise RuntimeError("machine_emulator did not start; see %s" % log)


class Station:
    """A work folder made ready for runs against the emulated machine.

    mode "USB": the stand-in BridgeMini.dll beside the program, configured
    by a BridgeMini.cfg of the machine's settings. mode "COM": machine_emulator
    on one end of a socat pair whose other end the prefix maps as COM port
    `port`; machine None: nothing there. silent: port numbers mapped to pairs
    that nobody answers on; unmapped: port numbers whose mapping is removed.
    mode "TCP": machine_emulator on one end of a socat pair, a TcpServer
    (server) in front of the other end (host), which the program reaches at
    server.address; mode "RFC2217": the same with ser2net (Ser2net) as the
    server.
    The machine's settings are those of the emulator's configuration file;
    its received image and update summary go into the work folder. stop()
    ends the machine and puts the prefix's ports back."""

    IMAGE = "received.bin"
    SUMMARY = "summary.json"

    def __init__(self, work, mode, machine=None, port=None, silent=(), unmapped=()):
        self.work = Path(work)
        self.mode = mode
        self.port = port
        self._pairs = []
        self._line = None
        self._emulator = None
        self._emulators = 0
        self._ports = None
        self.server = None
        try:
            if mode in ("TCP", "RFC2217"):
                self._line = self._pair("machine")
                self.host = self._line.host
                self._serve(machine)
                self.server = (TcpServer(self.work, "server", self.host) if mode == "TCP"
                               else Ser2net(self.work, "server", [self.host]))
                return
            if mode == "USB":
                shutil.copy2(bin_dir() / "standin" / "BridgeMini.dll", self.work)
                (self.work / "BridgeMini.cfg").write_text(self._config(machine), encoding="utf-8")
                return
            self._ports = ComPorts()
            if machine is not None:
                self._line = self._pair("machine")
                self._ports.map(port, self._line.host)
                self._serve(machine)
            for n in silent:
                self._ports.map(n, self._pair("silent%d" % n).host)
            for n in unmapped:
                self._ports.unmap(n)
        except BaseException:
            self.stop()
            raise

    def _pair(self, name):
        pair = SerialPair(self.work, name)
        self._pairs.append(pair)
        return pair

    def _config(self, machine):
        settings = {"image_out": self.IMAGE, "summary_out": self.SUMMARY}
        settings.update(machine or {})
        return machine_config(settings)

    def _serve(self, machine):
        config = self.work / "machine.cfg"
        config.write_text(self._config(machine), encoding="utf-8")
        self._emulators += 1
        log = self.work / ("machine-%d.log" % self._emulators if self._emulators > 1 else "machine.log")
        self._emulator = MachineEmulator(config, self._line.machine, log)

    def swap(self, machine):
        """Another machine (the emulator's settings) in place of this one,
        with the last one's image and summary gone. USB: a new BridgeMini.cfg
        written beside the old one and renamed, which the stand-in reads at
        the next connect while nothing is connected; COM, TCP and RFC2217:
        machine_emulator started again on the same line."""
        for name in (self.IMAGE, self.SUMMARY):
            (self.work / name).unlink(missing_ok=True)
        if self.mode == "USB":
            fresh = self.work / "BridgeMini.cfg.new"
            fresh.write_text(self._config(machine), encoding="utf-8")
            os.replace(fresh, self.work / "BridgeMini.cfg")
            return
        self._emulator.stop()
        self._serve(machine)

    def remove_port(self):
        """COM: the machine's port is gone, as a serial adapter that was
        pulled out: its number no longer opens."""
        self._ports.unmap(self.port)

    def restore_port(self):
        self._ports.map(self.port, self._line.host)

    def summary(self):
        """The machine's summary of its last ended update, or None."""
        path = self.work / self.SUMMARY
        return json.loads(path.read_text(encoding="utf-8")) if path.exists() else None

    def received(self):
        """The image of the machine's last completed update, or None."""
        path = self.work / self.IMAGE
        return path.read_bytes() if path.exists() else None

    def stop(self):
        if self.server:
            self.server.stop()
            self.server = None
        if self._emulator:
            self._emulator.stop()
            self._emulator = None
        for pair in self._pairs:
            pair.stop()
        self._pairs = []
        if self._ports:
            self._ports.restore()


def work_root():
    """Where the work folders go: MUB_E2E_WORK, else <build>/e2e-work. Two
    suites running at once, or two groups of one, have two of them."""
    value = os.environ.get("MUB_E2E_WORK")
    root = Path(value) if value else bin_dir().parent / "e2e-work"
    root.mkdir(parents=True, exist_ok=True)
    return root


def make_work_folder(name, exe=None, deploy=True, files=()):
    """A fresh folder NAME under work_root(): the program file exe copied
    from the bin folder, with the bin folder's deploy.ini beside it
    (deploy=True), and extra files. files holds source paths or (name,
    bytes) pairs. Returns the folder."""
    work = work_root() / name
    if work.exists():
        shutil.rmtree(work)
    work.mkdir(parents=True)
    if exe:
        shutil.copy2(bin_dir() / exe, work / Path(exe).name)
        if deploy and (bin_dir() / "deploy.ini").exists():
            shutil.copy2(bin_dir() / "deploy.ini", work / "deploy.ini")
    for f in files:
        if isinstance(f, tuple):
            (work / f[0]).write_bytes(f[1])
        else:
            shutil.copy2(f, work / Path(f).name)
    return work


# The first window of a fresh Wine session also starts its desktop.
FIRST_WINDOW_MS = 60000


class ModeTool:
    """The program of one link mode with its work folder, its package
    (model, hardware, software, image), the machine behind the link and the
    count it saved, for a test that runs many rows through one program."""

    def __init__(self, test, mode, package, machine, baud, machine_port, count=7):
        self.test = test
        self.mode = mode
        self.base_machine = machine
        self.port = "USB" if mode == "USB" else "COM%d" % machine_port
        self.count = count
        self.work = test.work_folder(exe="mubflash.exe", files=[
            ("cfg.ini", cfg_ini(port=self.port, baud=baud, count=str(self.count))),
            ("firmware.mub", package_file(*package))])
        options = {"port": machine_port, "unmapped": (1,)} if mode == "COM" else {}
        self.station = test.station(self.work, mode, machine=self.machine(), **options)
        self.start()

    def machine(self, **settings):
        """This tool's machine with the settings over it."""
        return dict(self.base_machine, **settings)

    def start(self):
        """The program, showing the count it saved, with the package open."""
        self.program = self.test.start(self.work, "mubflash.exe")
        self.d = self.test.driver()
        self.d.find(CAPTION, FIRST_WINDOW_MS)
        self.test.assertEqual(self.d.text(1026), str(self.count))
        load_package(self.d, self.work / "firmware.mub")

    def restart(self):
        """After a row that failed or closed the window: a fresh program and
        machine. A killed program saved nothing: the count is the file's."""
        self.d.quit()
        self.program.kill()
        self.count = int(read_cfg_ini(self.work)["Count"])
        self.station.swap(self.machine())
        self.start()


class E2ETestCase(unittest.TestCase):
    """A test case with a fresh work folder per test (and per further call
    of work_folder), programs that are ended when the test ends, drivers
    that are quit, stations that are stopped, and a screenshot and the
    driver transcripts kept in the work folder when a test fails. Cases of
    a table run in case(), which ends what a case started with the case."""

    def setUp(self):
        self._programs = []
        self._drivers = []
        self._stations = []
        self._work = None
        self._folders = 0
        self._reported = False
        self.addCleanup(self._clean_up)

    def work_folder(self, exe=None, deploy=True, files=()):
        """A fresh folder for this test under work_root() (see
        make_work_folder), named for the test and, from the second call of
        a test on, numbered. Returns the folder."""
        self._folders += 1
        name = self.id().split(".", 1)[-1]
        if self._folders > 1:
            name += "-%d" % self._folders
        work = make_work_folder(name, exe, deploy, files)
        self._work = work
        return work

    def start(self, work, exe, args=()):
        """Starts work/exe under Wine in work; the Program."""
        n = len(self._programs)
        p = Program(work / exe, args, cwd=work, log=work / ("program-%d.log" % n))
        self._programs.append(p)
        return p

    def station(self, work, mode, **options):
        """A Station in work (see there), stopped when the test ends."""
        s = Station(work, mode, **options)
        self._stations.append(s)
        return s

    def driver(self):
        """A new uidriver.exe; its transcript goes to the work folder."""
        n = len(self._drivers)
        where = self._work if self._work else work_root()
        d = Driver(transcript=where / ("driver-%d.log" % n))
        self._drivers.append(d)
        return d

    def close_tool(self, driver, program):
        """Closes the tool through its menu and checks that it ended well."""
        driver.menu(10004)
        self.assertEqual(driver.wait_exit(15000), 0)
        self.assertEqual(program.wait(30), 0)

    def start_upgrade(self, d):
        """Presses 1029, which must be enabled, and waits for the run."""
        self.assertTrue(d.enabled(1029))
        d.click(1029)
        d.wait_text(1029, STOP, 10000)

    def clock_shown(self, d, timeout_s=5.0):
        """Whether status-bar part 1 shows the time within timeout_s: the
        clock, stopped during a transfer, restarts with its first tick."""
        deadline = time.monotonic() + timeout_s
        while not CLOCK.match(d.status(1019, 1)):
            if time.monotonic() > deadline:
                return False
            d.sleep(50)
        return True

    def assert_idle(self, d, package_loaded=True):
        """The controls as after every run: both commands back at their
        captions, the settings usable, no progress display, the clock."""
        self.assertEqual(d.text(1029), UPGRADE)
        self.assertEqual(d.enabled(1029), package_loaded)
        self.assertEqual(d.text(1027), DETECT)
        for control in (1027, 1022, 1024):
            self.assertTrue(d.enabled(control), control)
        self.assertFalse(d.visible(1020))
        self.assertFalse(d.visible(1021))
        self.assertTrue(self.clock_shown(d), d.status(1019, 1))

    def assert_no_box(self, d):
        self.assertIsNone(d.box_within(300))

    @contextlib.contextmanager
    def case(self, msg=None, **params):
        """subTest(msg, **params) whose programs, drivers and stations end
        with it, so that a case that fails leaves nothing running into the
        next one: a second copy of the tool would only bring the first
        forward and exit."""
        marks = len(self._programs), len(self._drivers), len(self._stations)
        with self.subTest(msg, **params):
            try:
                yield
            except BaseException:
                self._report(marks[1])
                raise
            finally:
                self._end(*marks)

    def _failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        # A failed subTest is recorded under its own object.
        return any(getattr(test, "test_case", test) is self
                   for test, _ in result.errors + result.failures)

    def _report(self, first_driver=0, shot="failure.png"):
        """The screenshot (into the work folder, under the name shot) and
        the drivers' last commands, for a failure."""
        self._reported = True
        if self._work:
            shot = screenshot(self._work / shot)
            sys.stderr.write("\n%s failed; work folder %s%s\n" % (
                self.id(), self._work, ", screenshot %s" % shot if shot else ""))
        for d in self._drivers[first_driver:]:
            if d.transcript and Path(d.transcript).exists():
                tail = Path(d.transcript).read_text(encoding="utf-8").splitlines()[-12:]
                sys.stderr.write("last commands of %s:\n  %s\n" % (d.transcript, "\n  ".join(tail)))

    def _end(self, programs=0, drivers=0, stations=0):
        """Ends what was started after the given counts."""
        for d in self._drivers[drivers:]:
            d.quit()
        for p in self._programs[programs:]:
            p.kill()
            p.close_log()
        for s in self._stations[stations:]:
            s.stop()
        del self._drivers[drivers:], self._programs[programs:], self._stations[stations:]

    def _clean_up(self):
        if self._failed() and not self._reported:
            self._report()
        self._end()


def take_rows_option():
    """(K, N) of --rows K/N, taken off the command line, or None: a suite
    whose rows are dealt out to N groups that run side by side takes the
    K-th of them, every N-th row from the K-th on."""
    if "--rows" not in sys.argv:
        return None
    i = sys.argv.index("--rows")
    k, n = (int(v) for v in sys.argv[i + 1].split("/"))
    if not 1 <= k <= n:
        sys.exit("--rows K/N: 1 <= K <= N")
    del sys.argv[i:i + 2]
    return k, n


def main():
    """unittest.main() after taking --bin-dir DIR off the command line."""
    global _bin_dir
    argv = list(sys.argv)
    if "--bin-dir" in argv:
        i = argv.index("--bin-dir")
        _bin_dir = Path(argv[i + 1]).resolve()
        del argv[i:i + 2]
    unittest.main(argv=argv)


# The processes as the Linux side sees them: a Windows program under Wine is
# one Linux process whose argument list begins with its Unix path.

def processes():
    """(pid, argument list) of the running processes."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            raw = (Path("/proc") / pid / "cmdline").read_bytes()
        except OSError:
            continue
        yield int(pid), raw.rstrip(b"\0").decode("utf-8", errors="replace").split("\0")


def linux_pid(exe):
    """The Linux pid of the one running copy of the program file exe."""
    [pid] = [pid for pid, argv in processes() if argv[0] == str(exe)]
    return pid


def proc_status(pid):
    """{field: value} of /proc/PID/status; sizes ("12345 kB") in bytes."""
    out = {}
    for line in (Path("/proc") / str(pid) / "status").read_text().splitlines():
        key, _, value = line.partition(":")
        value = value.strip()
        if value.endswith(" kB"):
            out[key] = int(value[:-3]) * 1024
        else:
            out[key] = int(value) if value.isdigit() else value
    return out

"""The package key of the deployment file never shows outside it: not in a
text of the tool's windows, not in a file the tool writes, not in the command
line or the environment of a process of the Wine prefix, and not in what the
emulated machine received. One whole upgrade over USB and one over COM, with
a failed load before each, under a key of this test's own; the window texts
and the processes are read again and again while the run goes on. A second
test plants the key where the readers look, to show that they see it."""
import hashlib
import json
import os
import re
import sys
import time
from pathlib import Path

import harness

sys.path.insert(0, str(harness.ROOT / "tests" / "package"))
import make_fixtures as fx  # noqa: E402

CAPTION = "Velquor点钞机升级工具v1.0"
UPGRADE, STOP = "升级(F8)", "停止"
OPEN_TITLE = "打开文件"
MACHINE_PORT = 21

# 20 bytes in code page 936, ASCII and Chinese mixed, in no other deployment
# file of the project.
KEY = "K7#葡萄藤月光!q2xZp9"
KEY_GBK = KEY.encode("gbk")
OTHER_KEY = KEY_GBK[:-1] + bytes([KEY_GBK[-1] ^ 1])
# A part of the key is as bad as the whole: its two halves are looked for too.
PIECES = [KEY, KEY[:7], KEY[7:]]
NEEDLES = [(piece, form, piece.encode(codec)) for piece in PIECES
           for form, codec in (("GBK", "gbk"), ("UTF-8", "utf-8"),
                               ("UTF-16LE", "utf-16-le"), ("UTF-16BE", "utf-16-be"))]

MODEL, HARDWARE, SOFTWARE = "VQ-2000点钞机", "HW1.2", "1.10"
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.1",
           "trace_out": "trace.txt"}
IMAGE = bytes((i * 37 + 11) & 0xFF for i in range(1500))
WRITTEN = IMAGE + b"\xff" * (-len(IMAGE) % 128)
LOADED = "文件读取成功。."
# The tool's answer to a package it cannot decipher.
REJECTED = fx.CORRUPT


def deploy_ini(key):
    """The bin folder's deployment file with PackageKey set to key (bytes)."""
    lines = (harness.bin_dir() / "deploy.ini").read_bytes().split(b"\n")
    out = [b"PackageKey=" + key + b"\r" if l.strip().lower().startswith(b"packagekey=") else l
           for l in lines]
    return b"\n".join(out)


def package(key):
    body = fx.body_of(MODEL, HARDWARE, SOFTWARE, IMAGE.hex().upper())
    return fx.rc4(key, fx.container(fx.seal(body)))


def bytes_leaks(data):
    """The forms of the key (or of a half of it) inside data."""
    return ["%s %r" % (form, piece) for piece, form, needle in NEEDLES if needle in data]


def text_leaks(text):
    """The key in a window text: as Unicode, or as its code page 936 bytes
    shown one character a byte."""
    found = ["Unicode %r" % p for p in PIECES if p in text]
    found += bytes_leaks(text.encode("latin-1", errors="replace"))
    return found


def hex_stream(trace, direction):
    """The bytes of the trace's lines "<ms> in|out aa bb ..." (the command
    emulator's) or of the "[aa bb ...]" of the stand-in's calls, joined."""
    out = bytearray()
    for line in trace.splitlines():
        fields = line.split(" ", 2)
        if direction and len(fields) == 3 and fields[1] == direction:
            out += bytes.fromhex(fields[2].replace(" ", ""))
        elif not direction:
            for group in re.findall(r"\[([0-9a-f ]+)(?: \.\.\.)?\]", line):
                out += bytes.fromhex(group.replace(" ", ""))
    return bytes(out)


def files_of(folder):
    return sorted(p for p in Path(folder).rglob("*") if p.is_file())


def digests(folder):
    return {p: hashlib.sha256(p.read_bytes()).hexdigest() for p in files_of(folder)}


def wine_processes(prefix):
    """{pid: (command line, environment)} of the processes of the prefix
    (those with its WINEPREFIX) and of this test's own children (socat,
    machine_emulator)."""
    mark = b"WINEPREFIX=" + os.fsencode(str(prefix))
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes()
            cmdline = (entry / "cmdline").read_bytes()
            parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile, or not ours
        if mark in environ.split(b"\0") or parent == os.getpid():
            found[int(entry.name)] = (cmdline, environ)
    return found


class Secret(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.prefix = harness.wine_prefix()

    # The readers. Each returns a list of findings, empty when the key is
    # nowhere.

    def window_findings(self, d, pid, caption):
        """Reads every visible top-level window of process pid with a
        caption (the main window, the open dialog while it is up), each of
        their controls and status-bar parts, and a message box if one is
        up; the driver ends on the window `caption` again."""
        findings = []

        def look(where, text):
            findings.extend("%s: %s in %r" % (where, leak, text) for leak in text_leaks(text))

        for w in d.windows():
            if w.pid != pid:
                continue
            look("caption", w.caption)
            d.find(w.caption, 2000)
            for control, kind in d.controls():
                text = d.text(control, check=False)
                if isinstance(text, str):
                    look("%s %d of %s" % (kind, control, w.caption), text)
                if kind == "msctls_statusbar32":
                    for part in range(len(d.status_parts(control))):
                        look("status part %d" % part, d.status(control, part))
        d.find(caption, 2000)
        box = d.box_within(0)
        if box:
            look("message box title", box[0])
            look("message box text", box[1])
            for _, text in d.msg_buttons():
                look("message box button", text)
        return findings

    def process_findings(self):
        findings = []
        for pid, (cmdline, environ) in sorted(wine_processes(self.prefix).items()):
            name = cmdline.split(b"\0")[0].decode("utf-8", "replace")
            findings += ["command line of %d %s: %s" % (pid, name, leak) for leak in bytes_leaks(cmdline)]
            findings += ["environment of %d %s: %s" % (pid, name, leak) for leak in bytes_leaks(environ)]
        return findings

    def file_findings(self, folder, keep=()):
        """The key in any file under folder but those named in keep."""
        findings = []
        for path in files_of(folder):
            if path.name in keep:
                continue
            findings += ["%s: %s" % (path, leak) for leak in bytes_leaks(path.read_bytes())]
        return findings

    def machine_findings(self, work):
        """The key in the machine's summary (its identity answers) or in the
        bytes its trace shows."""
        findings = []
        summary = work / harness.Station.SUMMARY
        if summary.exists():
            for name, value in json.loads(summary.read_text(encoding="utf-8")).get("identity", {}).items():
                findings += ["identity answer %s: %s" % (name, leak) for leak in text_leaks(value)]
        trace = work / "trace.txt"
        if trace.exists():
            text = trace.read_text(encoding="utf-8", errors="replace")
            for direction in ("in", "out", None):
                findings += ["trace %s: %s" % (direction or "calls", leak)
                             for leak in bytes_leaks(hex_stream(text, direction))]
        return findings

    def prefix_changes(self, since):
        """Files of the prefix (registry, drive C:) changed since `since`."""
        changed = []
        for path in list(self.prefix.glob("*.reg")) + files_of(self.prefix / "drive_c"):
            try:
                if path.stat().st_mtime >= since:
                    changed.append(path)
            except OSError:
                pass
        return changed

    # The run.

    def test_upgrade_shows_no_key(self):
        for mode in ("USB", "COM"):
            with self.case(mode=mode):
                self.run_upgrade(mode)

    def run_upgrade(self, mode):
        port = "USB" if mode == "USB" else "COM%d" % MACHINE_PORT
        work = self.work_folder(exe="mubflash.exe", files=[
            ("deploy.ini", deploy_ini(KEY_GBK)),
            ("cfg.ini", harness.cfg_ini(port=port)),
            ("firmware.mub", package(KEY_GBK)),
            ("other.mub", package(OTHER_KEY))])
        self.assertEqual(fx.package_key(work / "deploy.ini"), KEY_GBK)
        station = self.station(work, mode, machine=dict(MACHINE), port=MACHINE_PORT)
        before = digests(work)
        started = time.time()
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        _, pid = d.find(CAPTION)
        findings = []

        def look():
            findings.extend(self.window_findings(d, pid, CAPTION))
            findings.extend(self.process_findings())

        look()
        tool_seen = [c for c, _ in wine_processes(self.prefix).values() if b"mubflash.exe" in c.lower()]
        self.assertTrue(tool_seen, "the tool's process is not among those read")

        # A package under another key: the tool rejects it, saying nothing of the key.
        self.open(d, work / "other.mub", look)
        self.assertEqual(d.msgbox(10000), (CAPTION, REJECTED))
        look()
        d.answer("ok")

        # The package under the key, and the whole upgrade.
        self.open(d, work / "firmware.mub", look)
        d.wait_text(1016, LOADED, 10000)
        look()
        self.assertTrue(d.enabled(1029))
        d.click(1029)
        d.wait_text(1029, STOP, 10000)
        deadline = time.monotonic() + 60
        while d.text(1029) != UPGRADE:
            look()
            box = d.box_within(0)
            if box:
                self.fail("box %r during the upgrade, message area %r" % (box[1], d.text(1016)))
            self.assertLess(time.monotonic(), deadline, "the upgrade did not end")
        look()
        self.assertIn("升级完成！", d.text(1016))
        self.close_tool(d, program)
        findings.extend(self.process_findings())
        station.stop()

        self.assertEqual(station.received(), WRITTEN)
        self.assertEqual(station.summary()["identity"], {"M": MODEL, "P": HARDWARE, "F": SOFTWARE})
        findings.extend(self.machine_findings(work))
        after = digests(work)
        self.assertEqual(after.pop(work / "deploy.ini"), before[work / "deploy.ini"])
        written = sorted(p.name for p, h in after.items() if before.get(p) != h)
        self.assertIn("cfg.ini", written)
        findings.extend(self.file_findings(work, keep={"deploy.ini"}))
        for path in self.prefix_changes(started):
            findings += ["%s: %s" % (path, leak) for leak in bytes_leaks(path.read_bytes())]
        self.assertEqual(findings, [], "written or changed: %s" % written)

    def open(self, d, path, look):
        """Opens path through button 1022 and the open dialog, reading the
        windows while the dialog is up."""
        d.click(1022)
        d.open_dialog(title=OPEN_TITLE)
        look()
        d.open_dialog(title=OPEN_TITLE)
        d.open_file(harness.windows_path(path))

    # The readers see a key that is there.

    def test_planted_key_is_found(self):
        other = "e2e_other_program.exe"
        named = KEY + ".mub"
        work = self.work_folder(exe=other, files=[
            harness.bin_dir() / "mubflash.exe", ("deploy.ini", deploy_ini(KEY_GBK)),
            ("cfg.ini", harness.cfg_ini(port="USB")), (named, package(KEY_GBK))])
        keep = {"deploy.ini", named}
        self.assertEqual(self.file_findings(work, keep=keep), [])
        for name, data, form in (("plain.txt", b"x=" + KEY_GBK, "GBK"),
                                 ("wide.log", KEY.encode("utf-16-le"), "UTF-16LE"),
                                 ("half.ini", KEY[7:].encode("utf-8"), "UTF-8")):
            (work / name).write_bytes(data)
            found = self.file_findings(work, keep=keep)
            self.assertTrue(found and all(("%s: %s" % (work / name, form)) in f for f in found), found)
            (work / name).unlink()

        # The machine's trace, a frame split over two chunks.
        hexed = KEY_GBK.hex()
        (work / "trace.txt").write_text("1.000 in 01 %s\n2.000 in %s 04\n" % (
            " ".join(hexed[i:i + 2] for i in range(0, 20, 2)),
            " ".join(hexed[i:i + 2] for i in range(20, 40, 2))))
        self.assertTrue(any(f.startswith("trace in") for f in self.machine_findings(work)))
        (work / "trace.txt").unlink()

        # A package file named after the key: the tool shows its path and
        # stores it in cfg.ini, where the readers must see it.
        self.station(work, "USB", machine=dict(MACHINE))
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        _, pid = d.find(CAPTION)
        self.assertEqual(self.window_findings(d, pid, CAPTION), [])
        self.open(d, work / named, lambda: None)
        d.wait_text(1016, LOADED, 10000)
        self.assertTrue(any(f.startswith("Edit 1018 ") for f in self.window_findings(d, pid, CAPTION)))
        self.close_tool(d, program)
        found = self.file_findings(work, keep=keep)
        self.assertTrue(any(f.startswith("%s: GBK" % (work / "cfg.ini")) for f in found), found)

        # Another program of the prefix, started with the key in its
        # command line and showing it as its caption.
        self.assertEqual(self.process_findings(), [])
        self.start(work, other, ["--caption=" + KEY])
        _, pid = d.find(KEY)
        self.assertTrue(any("command line" in f for f in self.process_findings()))
        self.assertTrue(any(f.startswith("caption") for f in self.window_findings(d, pid, KEY)))
        d.close()


if __name__ == "__main__":
    harness.main()

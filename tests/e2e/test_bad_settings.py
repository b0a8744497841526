"""Bad settings and deployment files: the real program under Wine starts on
each (or refuses as it should), shows what it read, and a close through the
menu ends it well and keeps in cfg.ini what it should keep."""
import os
import random
import stat
import subprocess
import sys

import harness

sys.path.insert(0, str(harness.ROOT / "tests" / "package"))
import make_fixtures as fx  # noqa: E402

CAPTION = "Velquor点钞机升级工具v1.0"
KEY_MISSING = "公司名称错误！"
READ_FAILED = "读取文件失败。."
IDENTITY_EDITS = (1003, 1004, 1006, 1010, 1011, 1014, 1018)
DEPLOY_KEYS = "DeviceTag=VQ7A\r\nMakerSiteAddress=http://www.velquor.example/download\r\n"

# What a file that counts as new holds after the first start.
FIRST_RUN = {("Port", "Port"): "COM1", ("Port", "BaudRate"): "57600",
             ("History", "FilePath"): "", ("ImportHistory", "Count"): "0"}


def junk(size=4096, seed=936):
    """Random bytes with NULs and 0xFF in them, but no "=" or "[" that could
    make a key or a section by chance."""
    rng = random.Random(seed)
    data = bytes(b for b in (rng.randrange(256) for _ in range(size)) if b not in b"=[")
    return b"\x00\xff" + data + b"\xff\x00"


def settings(data):
    """{(section, key): value} of cfg.ini bytes; keys before any section
    have section None. Bytes are read one for one, not decoded."""
    out = {}
    section = None
    for line in data.decode("latin-1").replace("\r\n", "\n").split("\n"):
        if line.startswith("[") and "]" in line:
            section = line[1:line.index("]")]
        elif "=" in line:
            key, value = line.split("=", 1)
            out.setdefault((section, key), value)
    return out


HUGE_BAUD = ("1234567890" * 10000)[:100000]
HUGE_COUNT = "7" * 100000
HUGE_PATH = "C:\\pkgs\\" + "p" * (98192 - len("C:\\pkgs\\") - len(".mub")) + ".mub"
HUGE_PORT = "COM" + "9" * 100000
STORED_PATH = "C:\\pkgs\\a.mub"
# Stands for the build's package key in a deploy.ini of a row.
BUILD_KEY = b"<build key>"
KEPT = harness.cfg_ini(baud="9600", path=STORED_PATH, count="7")

# A row: name, cfg.ini bytes (None: no file), deploy.ini bytes (None: the
# build's; b"": no file), what to do (None, "clear", "package"), the
# combo's (index, text), the count shown, and cfg.ini after the close:
# {(section, key): value} that must hold, "unchanged" (the row's bytes) or
# "absent"; and what is made read-only on the Linux side (None, "file" or
# "folder").
ROWS = [
    ("binary junk", junk(), None, None, (5, "57600"), "0", FIRST_RUN),
    # A baud rate that no item begins with selects nothing and stays; a
    # count beyond ten digits shows 0, which the close stores; the path is
    # kept as it was.
    ("huge values", harness.cfg_ini(baud=HUGE_BAUD, count=HUGE_COUNT, path=HUGE_PATH),
     None, None, (-1, ""), "0",
     {("Port", "Port"): "COM1", ("Port", "BaudRate"): HUGE_BAUD,
      ("History", "FilePath"): HUGE_PATH, ("ImportHistory", "Count"): "0"}),
    ("huge port name", harness.cfg_ini(port=HUGE_PORT, baud="9600", count="7"),
     None, "clear", (1, "9600"), "7",
     {("Port", "Port"): HUGE_PORT, ("Port", "BaudRate"): "9600",
      ("History", "FilePath"): "", ("ImportHistory", "Count"): "0"}),
    # Keys outside their sections are not read: the file is new, and the
    # keys stay where they were.
    ("keys without sections",
     b"Port=COM3\r\nBaudRate=9600\r\nFilePath=C:\\pkgs\\a.mub\r\nCount=7\r\n",
     None, None, (5, "57600"), "0",
     {**FIRST_RUN, (None, "Port"): "COM3", (None, "BaudRate"): "9600",
      (None, "FilePath"): STORED_PATH, (None, "Count"): "7"}),
    ("only History", ("[History]\r\nFilePath=%s\r\n" % STORED_PATH).encode("gbk"),
     None, None, (5, "57600"), "0", FIRST_RUN),
    # No key, no package; nothing of the settings changes.
    ("deploy.ini missing", KEPT, b"", "package", (1, "9600"), "7", "unchanged"),
    ("empty PackageKey", KEPT,
     ("[Deployment]\r\nPackageKey=\r\n" + DEPLOY_KEYS).encode("gbk"), "package",
     (1, "9600"), "7", "unchanged"),
    ("deploy.ini of junk", KEPT, junk(seed=20), "package", (1, "9600"), "7", "unchanged"),
    # The build's key counts only inside its section.
    ("PackageKey outside its section", KEPT,
     b"PackageKey=" + BUILD_KEY + ("\r\n[Deployment]\r\n" + DEPLOY_KEYS).encode("gbk"),
     "package", (1, "9600"), "7", "unchanged"),
    # A file it may not write: the stored values show, and a close with a
    # changed count neither fails nor touches the file.
    ("cfg.ini read-only", KEPT, None, "clear", (1, "9600"), "7", "unchanged", "file"),
    # New but read-only: the defaults show, and the stored path stays.
    ("read-only with only History", ("[History]\r\nFilePath=%s\r\n" % STORED_PATH).encode("gbk"),
     None, None, (5, "57600"), "0", "unchanged", "file"),
    # A folder it may not write in: no first-run file, and the defaults
    # still show.
    ("folder read-only", None, None, "clear", (5, "57600"), "0", "absent", "folder"),
]


class BadSettings(harness.E2ETestCase):
    def lock(self, path, mode):
        """Makes path read-only on the Linux side until the test ends. Root
        writes whatever the mode says, and so does Wine run as root: then
        the immutable flag as well."""
        saved = stat.S_IMODE(path.stat().st_mode)
        os.chmod(path, mode)
        self.addCleanup(os.chmod, path, saved)
        if os.geteuid() == 0:
            if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
                self.skipTest("this file system keeps no immutable flag, and root writes anyway")
            self.addCleanup(subprocess.run, ["chattr", "-i", str(path)], check=True)

    def run_row(self, name, config, deploy, action, combo, count, after, read_only=None):
        files = [("cfg.ini", config)] if config is not None else []
        if deploy:
            key = fx.package_key(harness.bin_dir() / "deploy.ini")
            files.append(("deploy.ini", deploy.replace(BUILD_KEY, key)))
        if action == "package":
            files.append(("good.mub", harness.package_file("VQ-200", "H1.0", "S2.3", b"\x01\x02")))
        work = self.work_folder(exe="mubflash.exe", deploy=deploy is None, files=files)
        self.assertEqual((work / "deploy.ini").exists(), deploy != b"")
        if read_only == "file":
            self.lock(work / "cfg.ini", 0o444)
        elif read_only == "folder":
            # The logs of this start go into the folder: made beforehand.
            for log in ("program-0.log", "driver-0.log", "driver-0.log.stderr"):
                (work / log).touch()
            self.lock(work, 0o555)
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        self.assertTrue(program.running())
        shown = d.combo(1024)
        self.assertEqual((shown.index, shown.text), combo)
        self.assertEqual(d.text(1026), count)
        if after == "absent" and (work / "cfg.ini").exists():
            self.close_tool(d, program)
            self.skipTest("Wine wrote into the read-only folder")
        if action == "package":
            # Through the menu's open command: the box, then nothing loaded.
            d.menu(10002)
            d.open_dialog(title="打开文件")
            d.open_file(harness.windows_path(work / "good.mub"))
            box = d.msgbox(10000)
            log = d.text(1016)
            d.answer("ok")
            self.assertEqual((box, log), ((CAPTION, KEY_MISSING), READ_FAILED))
            left = [d.text(c) for c in IDENTITY_EDITS] + [d.enabled(c) for c in (1029, 1027)]
            self.assertEqual(left, [""] * len(IDENTITY_EDITS) + [False, False])
        if action == "clear":
            d.click(1028)
            d.wait_text(1026, "0", 5000)
        self.close_tool(d, program)
        if after == "absent":
            self.assertFalse((work / "cfg.ini").exists())
            return
        data = (work / "cfg.ini").read_bytes()
        if after == "unchanged":
            # Byte for byte the file the row began with: neither the start
            # nor the close wrote into it.
            self.assertEqual(data, config)
        else:
            got = settings(data)
            for where, value in after.items():
                self.assertEqual(got.get(where), value, where)

    def test_rows(self):
        for row in ROWS:
            with self.case(row[0]):
                self.run_row(*row)


if __name__ == "__main__":
    harness.main()

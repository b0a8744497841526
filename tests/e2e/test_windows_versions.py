"""Both programs under Wine set to Windows 7 and to Windows 10, the way Wine
sets it for one program: by the name of its file, in the value
HKCU\\Software\\Wine\\AppDefaults\\<name>\\Version. For each setting a probe
built with the program's manifest and copied under the program's name says
which version the program is told; then mubflash.exe upgrades a machine
through its window and `mubtool.exe upgrade` another, both behind the
stand-in bridge library."""
import json
import os
import shutil
import subprocess
from unittest import mock

import harness
from harness import CAPTION, UPGRADE

MODEL, HARDWARE = "VQ-2000点钞机", "HW1.2"
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.00"}
IMAGE = bytes(range(256)) * 8 + b"\x5a" * 100  # 16 blocks and 100 bytes
WRITTEN = IMAGE + b"\xff" * 28

# (Wine's setting, the start of what the programs are told, their
# environment). Windows 7 has no high-resolution waitable timer, which Wine
# grants whatever its setting: there the programs wait on the plain one, as
# on a real Windows 7. The prefix's own setting is Windows 7, so Windows 10
# comes first: its answer shows that the setting per program took effect.
SYSTEMS = [
    ("win10", "10.0.", {}),
    ("win7", "6.1.7601 Service Pack 1", {"MUB_LINK_DELAY_PLAIN_TIMER": "1"}),
]
# Each program and the probe with its manifest.
PROGRAMS = [("mubflash.exe", "e2e_version_probe_app.exe"),
            ("mubtool.exe", "e2e_version_probe_mubtool.exe")]
APP_DEFAULTS = r"HKCU\Software\Wine\AppDefaults\%s"


def wine(*args):
    return subprocess.run([str(harness.WINE_RUN), *args], capture_output=True, timeout=60)


class WindowsVersions(harness.E2ETestCase):
    def set_version(self, program, version):
        r = wine("reg", "add", APP_DEFAULTS % program, "/v", "Version", "/t", "REG_SZ",
                 "/d", version, "/f")
        self.assertEqual(r.returncode, 0, r.stdout.decode("gbk", "replace"))

    def told(self, program, probe):
        """What the probe says under the name program, from a folder of its own."""
        work = self.work_folder()
        shutil.copy2(harness.bin_dir() / probe, work / program)
        r = wine(str(work / program))
        self.assertEqual(r.returncode, 0, r.stderr.decode("gbk", "replace"))
        return r.stdout.decode("ascii").strip()

    def upgrade_through_the_window(self):
        work = self.work_folder(exe="mubflash.exe", files=[
            ("cfg.ini", harness.cfg_ini(port="USB")),
            ("firmware.mub", harness.package_file(MODEL, HARDWARE, "1.01", IMAGE))])
        station = self.station(work, "USB", machine=MACHINE)
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        harness.load_package(d, work / "firmware.mub")
        self.start_upgrade(d)
        d.wait_text(1029, UPGRADE, 60000)
        self.assertRegex(d.text(1016), harness.completed_log(0))
        self.assertEqual(station.received(), WRITTEN)
        self.close_tool(d, program)

    def upgrade_from_the_command_line(self):
        work = self.work_folder(exe="mubtool.exe", files=[
            ("firmware.mub", harness.package_file(MODEL, HARDWARE, "1.01", IMAGE))])
        station = self.station(work, "USB", machine=MACHINE)
        r = subprocess.run([str(harness.WINE_RUN), str(work / "mubtool.exe"), "upgrade",
                            "firmware.mub", "--usb", "--json"],
                           cwd=work, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("gbk", "replace"))
        # The machine's record, then the totals.
        result = json.loads(r.stdout.decode("utf-8").splitlines()[0])
        self.assertEqual([result["result"], result["blocks"], result["totalBlocks"]],
                         ["ok", 17, 17])
        self.assertEqual(station.received(), WRITTEN)

    def test_both_programs_start_and_upgrade_on_windows_7_and_10(self):
        for program, _ in PROGRAMS:
            self.addCleanup(wine, "reg", "delete", APP_DEFAULTS % program, "/v", "Version", "/f")
        for version, told, environment in SYSTEMS:
            with self.case(version=version), mock.patch.dict(os.environ, environment):
                for program, probe in PROGRAMS:
                    self.set_version(program, version)
                    answer = self.told(program, probe)
                    self.assertTrue(answer.startswith(told), (program, answer))
                self.upgrade_through_the_window()
                self.upgrade_from_the_command_line()


if __name__ == "__main__":
    harness.main()

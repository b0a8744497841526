"""The release package as an operator gets it: the ZIP that the build
makes, unpacked into a fresh folder, holds the program, the package tool,
the deployment file and the guide, and never the stand-in bridge library;
the program starts from there with nothing missing and shows the version
that the package is named for."""
import re
import subprocess
import zipfile

import harness

CAPTION = "Velquor点钞机升级工具v1.0"
ABOUT = "关于"
PROGRAM_FILES = {"mubflash.exe", "mubtool.exe", "deploy.ini"}
GUIDES = {"docs/guide.zh.md", "docs/guide.en.md"}


class Release(harness.E2ETestCase):
    def release_zip(self):
        found = sorted(harness.bin_dir().parent.glob("mubflash-*-win32.zip"))
        self.assertEqual(len(found), 1, "one release package, built by the package target: %s" % found)
        version = re.fullmatch(r"mubflash-(\d+\.\d+\.\d+)-win32\.zip", found[0].name)
        self.assertIsNotNone(version, found[0].name)
        return found[0], version.group(1)

    def test_the_package_unpacks_into_a_program_that_starts(self):
        path, version = self.release_zip()
        top = "mubflash-%s-win32/" % version
        with zipfile.ZipFile(path) as z:
            names = [n for n in z.namelist() if not n.endswith("/")]
            work = self.work_folder()
            z.extractall(work)
        self.assertTrue(all(n.startswith(top) for n in names), names)
        inside = {n[len(top):] for n in names}
        self.assertTrue(PROGRAM_FILES <= inside, inside)
        self.assertTrue(GUIDES <= inside, inside)
        self.assertFalse([n for n in inside if "bridgemini" in n.lower()], inside)
        # Every picture that the guide shows is there beside it.
        for guide in GUIDES:
            pictures = re.findall(r"\]\((images/[^)]+)\)", (work / top / guide).read_text(encoding="utf-8"))
            self.assertTrue(pictures, guide)
            for picture in pictures:
                self.assertIn("docs/" + picture, inside)

        folder = work / top.rstrip("/")
        program = self.start(folder, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        # A first start in COM mode: the settings file is made beside it.
        self.assertEqual(harness.read_cfg_ini(folder)["Port"], "COM1")
        d.menu(10011)
        about = self.driver()
        about.find(ABOUT)
        self.assertEqual(about.text(1103), "版本：" + version)
        about.click(1107)
        for _ in range(50):
            if not about.exists():
                break
            d.sleep(100)
        self.close_tool(d, program)

        # The package tool reads a package with the deployment file beside it.
        (folder / "sample.mub").write_bytes(harness.package_file("VQ-2000", "HW1.2", "1.10", b"\x5a" * 300))
        tool = subprocess.run([str(harness.WINE_RUN), str(folder / "mubtool.exe"), "inspect",
                               harness.windows_path(folder / "sample.mub")],
                              capture_output=True, timeout=60)
        self.assertEqual(tool.returncode, 0, tool.stdout + tool.stderr)
        self.assertIn(b"VQ-2000", tool.stdout)


if __name__ == "__main__":
    harness.main()

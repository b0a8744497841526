"""The shipped programs against Windows 7 SP1, the oldest system they are
for, read from their files as Windows' loader reads them: the system and
subsystem version of the PE header (6.1), every imported DLL!function on
the list windows7_imports.txt, and the embedded manifest (resource 1 of
type 24) naming Windows 7, 8, 8.1 and 10/11 as supported.

  windows7_test.py --objdump OBJDUMP --windres WINDRES
                   --program EXE [--program EXE...] --newer NEWER_EXE

NEWER_EXE is a program built to break each rule (a Windows 8 import, a
Windows 8 header, no manifest): the check must find every break in it."""
import argparse
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

HERE = Path(__file__).resolve().parent
ALLOWED = HERE / "windows7_imports.txt"
VERSION_FIELDS = ("MajorOSystemVersion", "MinorOSystemVersion",
                  "MajorSubsystemVersion", "MinorSubsystemVersion")
WINDOWS_7 = {"MajorOSystemVersion": 6, "MinorOSystemVersion": 1,
             "MajorSubsystemVersion": 6, "MinorSubsystemVersion": 1}
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10/11",
}
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
RT_MANIFEST = 24

args = None


def allowed_imports():
    names = set()
    for line in ALLOWED.read_text(encoding="utf-8").splitlines():
        entry = line.split("#", 1)[0].strip()
        if entry:
            dll, _, function = entry.partition("!")
            names.add(dll.upper() + "!" + function)
    return names


def objdump(exe):
    return subprocess.run([args.objdump, "-p", str(exe)], check=True,
                          capture_output=True, text=True).stdout


def imports(exe):
    """DLL!function of every import of exe, in the order of the file (an
    import by ordinal as DLL!#N)."""
    out, dll = [], None
    for line in objdump(exe).splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1).upper()
            continue
        if not line.strip():
            dll = None
            continue
        # "\t<vma>\t <hint> <name>", or "<vma> <ordinal> <none>" by ordinal
        m = re.match(r"\s+[0-9a-f]+\s+(\d+)\s+(\S+)\s*$", line)
        if dll and m:
            out.append("%s!%s" % (dll, "#" + m.group(1) if m.group(2) == "<none>" else m.group(2)))
    return out


def header_versions(exe):
    fields = dict(re.findall(r"^(\w+)\s+(\d+)\s*$", objdump(exe), re.M))
    return {name: int(fields[name]) for name in VERSION_FIELDS}


def resources(exe):
    """{(type, name): data} of exe's resources, read from windres's .res
    output (numeric types and names only, which is all a manifest uses)."""
    with tempfile.TemporaryDirectory() as tmp:
        res = Path(tmp) / "out.res"
        r = subprocess.run([args.windres, "-i", str(exe), "-J", "coff", "-O", "res",
                            "-o", str(res)], capture_output=True, text=True)
        if r.returncode != 0:
            return {}  # a program without resources
        data = res.read_bytes()
    def name_at(p):
        """A type or name at p: 0xFFFF and a number, or a UTF-16 string
        ended by a zero; and where the next field begins."""
        if data[p:p + 2] == b"\xff\xff":
            return int.from_bytes(data[p + 2:p + 4], "little"), p + 4
        end = p
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[p:end].decode("utf-16-le"), end + 2

    out, at = {}, 0
    while at + 8 <= len(data):
        size = int.from_bytes(data[at:at + 4], "little")
        header = int.from_bytes(data[at + 4:at + 8], "little")
        kind, p = name_at(at + 8)
        name, _ = name_at(p)
        out[kind, name] = data[at + header:at + header + size]
        at += header + size
        at += -at % 4
    return out


def supported_os(exe):
    """The systems that exe's manifest names as supported, or None when it
    has no manifest where Windows looks for one."""
    manifest = resources(exe).get((RT_MANIFEST, 1))
    if manifest is None:
        return None
    root = ET.fromstring(manifest)
    return sorted(e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS"))


def problems(exe):
    """What keeps exe from being a program for Windows 7 SP1 and later, one
    text a problem, in the order header, imports, manifest."""
    found = []
    versions = header_versions(exe)
    if versions != WINDOWS_7:
        found.append("declares system %(MajorOSystemVersion)d.%(MinorOSystemVersion)d, "
                     "subsystem %(MajorSubsystemVersion)d.%(MinorSubsystemVersion)d" % versions)
    allowed = allowed_imports()
    found += ["imports %s" % name for name in imports(exe) if name not in allowed]
    systems = supported_os(exe)
    if systems is None:
        found.append("has no manifest")
    elif systems != sorted(SUPPORTED_OS):
        found.append("names as supported %s" % systems)
    return found


class Windows7(unittest.TestCase):
    maxDiff = None

    def test_shipped_programs_are_for_windows_7_and_later(self):
        for exe in args.program:
            with self.subTest(exe=Path(exe).name):
                self.assertEqual(problems(exe), [])

    def test_the_check_sees_what_would_stop_a_program_on_windows_7(self):
        self.assertEqual(problems(args.newer), [
            "declares system 6.2, subsystem 6.2",
            "imports KERNEL32.DLL!GetSystemTimePreciseAsFileTime",
            "has no manifest"])
        # Every DLL's imports are read, the C runtime's (allowed) as well.
        self.assertIn("MSVCRT.DLL!malloc", imports(args.newer))


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--program", action="append", required=True)
    parser.add_argument("--newer", required=True)
    args, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()

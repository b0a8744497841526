#!/usr/bin/python3
"""`mubtool upgrade` natively on each line of tests/e2e/line_rows.py: the
real command over a tty (--tty) and through network serial servers (--tcp)
in front of machine_emulator on socat pseudo-terminal pairs.

    MUB_BIN_DIR=build/native/bin line_rows_test.py [--alone | --beside]
"""
import tempfile
import unittest
from pathlib import Path

import harness
import line_rows


class NativeBench:
    def __init__(self, folder):
        self.folder = folder

    def serial(self, machine):
        return ["--tty", str(machine.host)]

    def package(self, path):
        return str(path)

    def command(self, args):
        return [str(harness.bin_dir() / "mubtool"), *args]


class Lines(unittest.TestCase):
    def test_every_row_on_every_line(self):
        folder = Path(tempfile.mkdtemp(prefix="mubtool-lines-"))
        line_rows.run_rows(self, NativeBench(folder), ROWS)


if __name__ == "__main__":
    ROWS = line_rows.take_rows()
    unittest.main()

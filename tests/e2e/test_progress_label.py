"""The percentage over the progress bar, seen as the operator sees it: the
real program under Wine upgrades a machine behind the stand-in bridge
library at a slow line, and screenshots of label 1021's rectangle, taken
while the bar stands between 6 % and 40 % (its fill is still left of the
label, so every dark pixel there is the label's text), must show the text.
A bar that paints over its label leaves none."""
import random
import time
from pathlib import Path

import harness
from harness import CAPTION, UPGRADE

MODEL, HARDWARE, SOFTWARE = "VQ-2000点钞机", "HW1.2", "1.10"
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.00",
           "baud": 9600}
# 100 blocks: the bar moves by one in a hundred with each, a frame of 133
# bytes at 9600 bits a second apart (about 140 ms).
IMAGE = bytes(random.Random(23).randrange(256) for _ in range(100 * 128))
PROGRESS, PERCENT = 1020, 1021
# Where the bar's fill has not reached the label yet (it begins at 46 %).
LOW, HIGH = 6, 40
# A pixel darker than this (0 black, 255 white) is the label's text: the
# bar's empty part, and the window behind it, are light.
DARK = 128
# Shots that the check needs in the range, and the dark pixels each must
# hold at least (a digit and "%" of the default GUI font hold dozens).
SHOTS, TEXT_PIXELS = 5, 15


def gray_pixels(path):
    """The pixels of a binary PGM (P5, 8 or 16 bits a pixel, as ImageMagick
    writes it) as values from 0 (black) to 255 (white)."""
    data = path.read_bytes()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    assert fields[0] == b"P5", fields
    count, top = int(fields[1]) * int(fields[2]), int(fields[3])
    raster = data[at + 1:]
    if top < 256:
        return [v * 255 // top for v in raster[:count]]
    return [(raster[2 * i] << 8 | raster[2 * i + 1]) * 255 // top for i in range(count)]


class ProgressLabel(harness.E2ETestCase):
    def test_the_percentage_shows_over_the_bar_during_the_transfer(self):
        work = self.work_folder(exe="mubflash.exe", files=[
            ("cfg.ini", harness.cfg_ini(port="USB", baud="9600")),
            ("firmware.mub", harness.package_file(MODEL, HARDWARE, SOFTWARE, IMAGE))])
        self.station(work, "USB", machine=MACHINE)
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION, harness.FIRST_WINDOW_MS)
        harness.load_package(d, work / "firmware.mub")
        self.start_upgrade(d)
        shots = {}
        deadline = time.monotonic() + 120
        while d.text(1029) != UPGRADE and time.monotonic() < deadline:
            if not d.visible(PROGRESS):
                d.sleep(20)
                continue
            before = d.progress(PROGRESS)[0]
            if before > HIGH:
                break
            if before < LOW:
                continue
            x, y, w, h = d.rect(PERCENT)
            shot = harness.screenshot(work / ("label-%d.pgm" % len(shots)),
                                      "%dx%d+%d+%d" % (w, h, x, y))
            self.assertIsNotNone(shot)
            # The bar stood still for the shot, the label read its number.
            if d.progress(PROGRESS)[0] != before or d.text(PERCENT) != "%d%%" % before:
                continue
            shots[before] = shot
        self.assertGreaterEqual(len(shots), SHOTS, sorted(shots))
        dark = {percent: sum(1 for p in gray_pixels(Path(shot)) if p < DARK)
                for percent, shot in sorted(shots.items())}
        self.assertEqual([p for p, n in dark.items() if n < TEXT_PIXELS], [], dark)
        d.wait_text(1029, UPGRADE, 60000)
        self.close_tool(d, program)


if __name__ == "__main__":
    harness.main()

#!/usr/bin/python3
"""The demonstration that scripts/run.sh runs, once the build is done and the
Wine prefix and display are set up: a sample package made by the package
tool, the emulated machine behind the link, the tool started in the run
folder, and then either an unattended upgrade through the window (on the
virtual display) or the window left to the user (on the user's display).

    scripts/demo.py --bin-dir build/windows/bin --run-dir build/run
                    [--mode USB|COM] [--shots DIR] [--interactive] [--keep-running]

Every stage is one line on stdout beginning with "run: ". The last says
whether the machine now holds the package's image: the SHA-256 of the image
as packed, padded with 0xFF to whole blocks as the tool sends it, against
that of what the machine received. Exits 0 on an equal image (or, with
--interactive, when no upgrade was completed), 1 on any failure.

COM mode needs the native build's machine_emulator (build/native/bin, or
MUB_NATIVE_BIN_DIR); MUB_WINE_ROOT chooses the prefix, as for every script
that runs Wine.
"""
import argparse
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402

CAPTION = "Velquor点钞机升级工具v1.0"
UPGRADE, STOP = "升级(F8)", "停止"
DONE = re.compile(r"升级完成！\r\n耗时:([0-9.]+)秒")

# The machine and a package that fits it: a newer software version, so that
# the tool asks no question.
MACHINE = {"model": "VQ-EMU", "hardware_version": "1.0", "software_version": "1.00"}
PACKAGE = {"model": "VQ-EMU", "hardware": "1.0", "software": "1.01"}
PACKAGE_NAME = "demo-1.01.mub"
# The folder the tool opens the package from, as an operator's PC would
# have it: on the prefix's drive C, so that the window (and so the guides'
# pictures) shows C:\升级\demo-1.01.mub, not the build folder's Z: path.
OPERATOR_FOLDER = "升级"

# The line speed, in cfg.ini and in the emulator's line model (the stand-in
# also takes it from the tool's mode bytes). An image of this length takes
# a few seconds at it (about 4 s over USB, 6 s over COM under Wine): long
# enough to see the progress bar move. It is no whole number of blocks, so
# that the last block shows the fill.
BAUD = 115200
IMAGE_LENGTH = 40000
BLOCK, FILL = 128, b"\xff"
COM_PORT = 3

# Control numbers of the main window.
MESSAGE_LOG, PROGRESS, UPGRADE_BUTTON, STATUS_BAR, EXIT_COMMAND = 1016, 1020, 1029, 1019, 10004
OPEN_BUTTON = 1022

# The empty window is the operator's guide's picture, the others those of
# docs/run.md.
SHOTS = {"started": "main-window.png", "loaded": "package-loaded.png",
         "transferring": "transferring.png", "completed": "completed.png"}
# The transfer is shown once its bar has passed this share.
SHOT_AT_SHARE = 0.4
POLL_S = 0.1


class Failure(Exception):
    """The demonstration did not reach its verdict; the text says why."""


# What ends a demonstration early: its own failures, the driver's answers
# and time-outs, a set-up that did not start.
FAILURES = (Failure, harness.DriverError, RuntimeError, subprocess.TimeoutExpired)


def say(text):
    print("run: " + text, flush=True)


def shown(path):
    """A path as short as it reads well: below the source tree, relative."""
    try:
        return str(Path(os.path.abspath(path)).relative_to(harness.ROOT))
    except ValueError:
        return str(path)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def as_sent(image):
    """The image as the tool sends it: whole blocks, the last one filled."""
    return image + FILL * (-len(image) % BLOCK)


def make_package(folder):
    """A package of a fresh random image, made by the package tool under the
    bin folder's deploy.ini; returns (package path, image)."""
    folder.mkdir(parents=True, exist_ok=True)
    image = os.urandom(IMAGE_LENGTH)
    image_file = folder / "demo-image.bin"
    image_file.write_bytes(image)
    package = folder / PACKAGE_NAME
    package.unlink(missing_ok=True)
    log = folder / "mubtool.log"
    tool = harness.Program(harness.bin_dir() / "mubtool.exe", [
        "pack", "--model", PACKAGE["model"], "--hardware", PACKAGE["hardware"],
        "--software", PACKAGE["software"], "--image", harness.windows_path(image_file),
        "-o", harness.windows_path(package),
        "--deploy", harness.windows_path(harness.bin_dir() / "deploy.ini")], log=log)
    status = tool.wait(120)
    tool.close_log()
    if status != 0 or not package.exists():
        raise Failure("the package tool failed (exit %d); see %s" % (status, shown(log)))
    say("package made: %s (model %s, hardware %s, software %s; an image of %d bytes, %d blocks)"
        % (shown(package), PACKAGE["model"], PACKAGE["hardware"], PACKAGE["software"],
           len(image), len(as_sent(image)) // BLOCK))
    return package, image


def to_operator_folder(package):
    """Copies the package into the operator's folder of the prefix; the
    path the tool sees it under."""
    folder = harness.wine_prefix() / "drive_c" / OPERATOR_FOLDER
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(package, folder / package.name)
    seen = "C:\\%s\\%s" % (OPERATOR_FOLDER, package.name)
    say("package copied to %s of the prefix, where the tool opens it" % seen)
    return seen


def start_machine(run, mode):
    """The emulated machine behind the link of the mode, its results going
    into the run folder."""
    for old in (harness.Station.IMAGE, harness.Station.SUMMARY):
        (run / old).unlink(missing_ok=True)
    if mode == "COM":
        # Only the USB mode loads the library; none beside the program makes
        # that plain.
        for standin in ("BridgeMini.dll", "BridgeMini.cfg"):
            (run / standin).unlink(missing_ok=True)
    station = harness.Station(run, mode, machine=dict(MACHINE, baud=BAUD), port=COM_PORT)
    identity = "a %s with hardware %s and software %s" % (
        MACHINE["model"], MACHINE["hardware_version"], MACHINE["software_version"])
    if mode == "USB":
        say("machine emulator ready: the stand-in BridgeMini.dll beside the tool in %s (USB), %s"
            % (shown(run), identity))
    else:
        say("machine emulator ready: machine_emulator on %s, the other end of a socat pair "
            "mapped as COM%d (COM mode, %d baud), %s"
            % (shown(run / "machine.machine"), COM_PORT, BAUD, identity))
    return station


def write_settings(run, mode, package):
    """cfg.ini for the mode; the last path (the package's, as the tool sees
    it) makes the open dialog start in the packages' folder."""
    port = "USB" if mode == "USB" else "COM%d" % COM_PORT
    (run / "cfg.ini").write_bytes(harness.cfg_ini(port=port, baud=str(BAUD), path=package))


class Window:
    """The running tool's main window, driven from outside."""

    def __init__(self, run, shots):
        self.run = run
        self.shots = shots
        self.program = harness.Program(run / "mubflash.exe", cwd=run, log=run / "program.log")
        self.driver = harness.Driver(transcript=run / "driver.log")
        self.driver.find(CAPTION, 60000)
        x, y, w, h = self.driver.rect()
        self.geometry = "%dx%d+%d+%d" % (w, h, x, y)

    def shoot(self, name):
        """A screenshot of the main window alone; its path."""
        out = self.shots / name
        r = subprocess.run([str(harness.SCREENSHOT), str(out), self.geometry],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure("no screenshot: %s" % r.stderr.strip())
        return shown(out)

    def started(self):
        """Shows the window as a start leaves it, once its clock has
        ticked for the first time; the path of the screenshot."""
        deadline = time.monotonic() + 10
        while not harness.CLOCK.match(self.driver.status(STATUS_BAR, 1)):
            if time.monotonic() > deadline:
                raise Failure("the status bar shows no clock after the start")
            time.sleep(POLL_S)
        return self.shoot(SHOTS["started"])

    def fail_on_box(self, within_ms):
        box = self.driver.box_within(within_ms)
        if box:
            raise Failure("the tool says %r; its message area: %r"
                          % (box[1], self.driver.text(MESSAGE_LOG)))

    def load(self, package):
        """Opens the package (a path as the tool sees it) through 打开文件
        and the open dialog, as the operator does."""
        d = self.driver
        d.click(OPEN_BUTTON)
        d.open_dialog(title="打开文件")
        d.open_file(package)
        d.wait_text(MESSAGE_LOG, harness.PACKAGE_LOADED, 10000)
        say("package loaded (%s)" % self.shoot(SHOTS["loaded"]))

    def upgrade(self, timeout_s):
        """Presses 升级(F8), shows the transfer under way, waits for the end
        and shows the completed window."""
        d = self.driver
        if not d.enabled(UPGRADE_BUTTON):
            raise Failure("the upgrade button is disabled with the package loaded")
        d.click(UPGRADE_BUTTON)
        d.wait_text(UPGRADE_BUTTON, STOP, 10000)
        started = time.monotonic()
        deadline = started + timeout_s
        say("upgrading")
        shot = None
        while d.text(UPGRADE_BUTTON) != UPGRADE:
            if time.monotonic() > deadline:
                raise Failure("no end of the upgrade within %d s; its message area: %r"
                              % (timeout_s, d.text(MESSAGE_LOG)))
            if shot is None and d.visible(PROGRESS):
                position, low, high = d.progress(PROGRESS)
                if position - low >= SHOT_AT_SHARE * (high - low):
                    shot = self.shoot(SHOTS["transferring"])
                    say("transferring, %d %% sent (%s)" % (100 * (position - low) // (high - low),
                                                          shot))
            self.fail_on_box(0)
            time.sleep(POLL_S)
        seconds = time.monotonic() - started
        log = d.text(MESSAGE_LOG)
        done = DONE.search(log)
        if not done:
            self.fail_on_box(1000)
            raise Failure("the upgrade ended without completing; its message area: %r" % log)
        if shot is None:
            raise Failure("the transfer ended before its progress could be shown")
        # The bar is hidden and the clock restarted with the controls.
        time.sleep(0.5)
        say("done in %.1f s, the tool's own time %s s (%s)"
            % (seconds, done.group(1), self.shoot(SHOTS["completed"])))

    def close(self):
        self.driver.menu(EXIT_COMMAND)
        if self.driver.wait_exit(15000) != 0:
            raise Failure("the tool ended with an error")

    def end(self):
        self.driver.quit()
        self.program.kill()
        self.program.close_log()


def wait_for_summary(station, timeout_s=10.0):
    """The machine's summary of its ended update: the machine writes it
    once its last answer has gone out, which may be after the window has
    shown the end."""
    deadline = time.monotonic() + timeout_s
    while station.summary() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return station.summary()


def verdict(station, image):
    """Compares what the machine holds with the image as packed; True when
    they are the same."""
    summary = wait_for_summary(station)
    expected = as_sent(image)
    say("image as packed, filled with 0xFF to %d whole blocks (%d bytes): SHA-256 %s"
        % (len(expected) // BLOCK, len(expected), sha256(expected)))
    received = station.received()
    if received is None:
        say("FAILED: the machine holds no new image (its last update: %s)"
            % (summary["result"] if summary else "none"))
        return False
    say("image the machine received (%d bytes): SHA-256 %s" % (len(received), sha256(received)))
    if received == expected and summary and summary.get("result") == "completed":
        say("the two are equal: the machine now holds the package's image")
        return True
    say("FAILED: the machine holds another image than the package's")
    return False


def unattended(run, mode, shots, keep_running):
    shots.mkdir(parents=True, exist_ok=True)
    for old in list(SHOTS.values()) + ["failure.png"]:
        (shots / old).unlink(missing_ok=True)
    package, image = make_package(run / "packages")
    package = to_operator_folder(package)
    station = start_machine(run, mode)
    window = None
    try:
        write_settings(run, mode, package)
        window = Window(run, shots)
        say("tool started on the virtual display %s (%s)"
            % (os.environ.get("DISPLAY", "?"), window.started()))
        window.load(package)
        window.upgrade(timeout_s=120)
        good = verdict(station, image)
        if keep_running:
            say("the tool runs on %s; Ctrl+C ends it" % os.environ.get("DISPLAY", "?"))
            try:
                window.program.wait(None)
            except KeyboardInterrupt:
                pass
        else:
            window.close()
        return good
    except FAILURES as e:
        say("FAILED: %s" % e)
        if window:
            say("the window at the failure: %s" % window.shoot("failure.png"))
        logs = ["program.log", "driver.log"] + (["machine.log"] if mode == "COM" else [])
        say("logs: %s" % ", ".join(shown(run / name) for name in logs))
        return False
    finally:
        if window:
            window.end()
        station.stop()


def interactive(run, mode):
    package, image = make_package(run / "packages")
    package = to_operator_folder(package)
    station = start_machine(run, mode)
    program = None
    try:
        write_settings(run, mode, package)
        program = harness.Program(run / "mubflash.exe", cwd=run, log=run / "program.log")
        say("the tool runs on %s: press 打开文件, choose %s, press 升级(F8); close the tool "
            "to see what the machine received" % (os.environ.get("DISPLAY", "?"), package))
        program.wait(None)
        if station.summary() is None:
            say("the tool was closed; the machine saw no upgrade")
            return True
        return verdict(station, image)
    finally:
        if program:
            program.kill()
            program.close_log()
        station.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--mode", choices=("USB", "COM"), default="USB")
    parser.add_argument("--shots", help="folder of the screenshots (default: the run folder)")
    parser.add_argument("--interactive", action="store_true",
                        help="leave the window to the user instead of driving it")
    parser.add_argument("--keep-running", action="store_true",
                        help="after the unattended upgrade, keep the tool running")
    args = parser.parse_args()
    # Ended from outside, it still ends what it started (the emulator, the
    # socat pair, the prefix's COM port) on its way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    os.environ["MUB_BIN_DIR"] = str(Path(args.bin_dir).resolve())
    run = Path(args.run_dir).resolve()
    try:
        if args.interactive:
            good = interactive(run, args.mode)
        else:
            good = unattended(run, args.mode, Path(args.shots or run).resolve(), args.keep_running)
    except FAILURES as e:
        say("FAILED: %s" % e)
        good = False
    except KeyboardInterrupt:
        say("stopped")
        good = False
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())

"""The soak: one tool, started once, through many upgrades in a row over USB,
each against a machine that a seeded random generator makes up: a machine
that fits, faults that the tool rides out (NAKs, silent and stray answers,
garbled acknowledgements, a noisy line, corrupted and wrong answers while
connecting, a machine plugged in late or whose device number is taken, the
operator's "yes" to a version question), and faults that must end the
upgrade (CAN, EOT, a machine that falls silent or is unplugged mid-transfer,
a wrong model or hardware version, a "no" to a version question, too many
failures, the operator's stop). Every upgrade is checked against what the
machine saw: no success without the warning of a lost answer that the
machine did not complete with the package's image, a success with it only
where an answer was lost and the machine completed all the same (a block
kept twice where its acknowledgement was garbled), no failure shown as a
success, the count equal to the successes, an end within a bound, and the
controls back. What the tool's process holds (handles, threads, memory) is
sampled after every upgrade; the last tenth of the run must hold no more
than the first.

Options (environment): MUB_SOAK_SEED (default: a new seed, printed),
MUB_SOAK_UPGRADES (default 20), MUB_SOAK_REPORT (a file for a short report
of the figures; every upgrade's record goes beside it, as .json).
"""
import json
import os
import random
import re
import statistics
import sys
import time
from collections import Counter, namedtuple

import harness
from harness import (ANSWER_LOST, ASK_OLDER, ASK_SAME, CAPTION, CHECKSUM_ERROR, CLOCK, CONNECTED,
                     DETECT, DEVICE_LOST, DEVICE_LOST_BOX, ECHO_FAILED, HARDWARE_MISMATCH,
                     MODEL_MISMATCH, OLDER_DECLINED, QUERY_FAILED, QUERY_FAILED_BOX,
                     SAME_DECLINED, STARTING, STOP, STOPPED, TIMED_OUT, TOO_LARGE, TOO_LARGE_OR_CHECKSUM,
                     UPGRADE, USB_NO_DEVICE, YES_NO, completed_log)
from test_upgrade import HARDWARE, MODEL, SOFTWARE

VK_F8 = 0x77

# Small images at the fastest rate: an upgrade that completes takes a few
# seconds, most of them the tool's own half-second pauses and beeps.
BAUD = "115200"
IMAGE_LENGTH = 2000
BLOCK = 128
BLOCKS = -(-IMAGE_LENGTH // BLOCK)
# The machine that fits the package: the same model and hardware version, a
# software version that is another text of the same number (no question).
FITTING = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.1"}
# An update that the tool left open ends after this silence (above the
# tool's longest wait, 2000 ms for the block request), with its summary.
ABANDON_MS = 3000
# Bounds, not measures: an upgrade that has not ended by then hangs; a
# machine's summary that has not come by then will not come.
UPGRADE_BOUND_S = 60
SUMMARY_BOUND_S = ABANDON_MS / 1000 + 5
# Limits of the tool's block phase: a block fails at most this many times
# in a row, the transfer this many times in all.
MAX_IN_A_ROW, MAX_IN_ALL = 3, 10

# Growth allowed from the first tenth of the run to the last (the largest
# sample of each tenth). Handles and threads: none beyond one or two that
# Wine or the library may hold for a moment between calls (seen: one
# handle, once in hundreds of samples). Private memory: the heap grows in
# steps while the kinds of upgrade are met for the first time (about 200 KiB
# over the first 30 upgrades, flat after that) and keeps what it once
# needed; 256 KiB stays above that and below what a leak of about 1.5 KiB an
# upgrade (an image copy, or a block frame for every frame sent) adds over
# the 180 upgrades between the tenths of a run of 200. The working set
# follows the pages the system leaves resident, shared ones included: it
# moves by half a MiB either way from one sample to the next, and in a short
# run it also takes in the code of the kinds of upgrade met for the first
# time in the last tenth (seen: +0.9 and +1.0 MiB over 20 upgrades with the
# noisy and garbling machines among them), so it gets 2 MiB; a leak shows
# in the private memory and the Linux side's anonymous memory first.
ALLOWED_HANDLES = 2
ALLOWED_THREADS = 1
ALLOWED_PRIVATE = 256 << 10
ALLOWED_RESIDENT = 2 << 20

# What the tool and the machine made of the block phase: outcome
# ("completed", "can", "too_large", "eot", "timed_out", "lost"), the frames
# that reached the machine, NAKs, frames left unanswered, and whether the
# machine fell silent; the tool's resend lines, whether it warns of a lost
# answer, the block of every frame the machine kept, in order, and how many
# of those it acknowledged garbled.
Blocks = namedtuple("Blocks", "outcome frames naks timeouts fell_silent resends answer_lost kept "
                              "garbled")

# An upgrade as planned: its kind (the faults ridden out, or what ends it),
# the machine's settings, the answers to the version questions, the
# operator's stop ("connecting", "blocks" or None), and what must come of
# it: success, the message area (a text, or a regular expression for a
# success), the error box or None, and the machine's summary: its result
# (None: no update began) and, for a success, frames, NAKs and timeouts.
Plan = namedtuple("Plan", "kind machine answers stop success log box result blocks")
# The faults of a success are the kind's parts.
RIDDEN = " + "


def frames_of(faults):
    """The block phase of the tool against a machine with these frame faults
    (the emulator's keys), frame by frame, in the order in which the machine
    applies them."""
    def at(key):
        return set(faults.get(key, ()))
    nak, silent, stray_instead = at("nak_at"), at("silent_at"), at("stray_instead_at")
    garble = at("garble_ack_at")
    every = faults.get("nak_every", 0)
    capacity = faults.get("flash_capacity", 1 << 30)
    # Over USB a poll reads one byte of at most 20 ms: every poll of a wait
    # on a noisy line brings a stray byte.
    noisy = bool(faults.get("noise_every_us"))
    acknowledged = in_a_row = in_all = naks = timeouts = resends = garbled = 0
    kept = []
    lost = False
    frame = 0

    def blocks(outcome, frames, fell=False):
        return Blocks(outcome, frames, naks, timeouts, fell, resends, lost, kept, garbled)

    while True:
        frame += 1
        if frame == faults.get("unplug_at"):
            return blocks("lost", frame)
        fell = frame >= faults.get("fall_silent_at", 1 << 30)
        if fell or frame in silent or frame in stray_instead:
            timeouts += 0 if fell else 1
            heard = None
        elif frame == faults.get("can_at"):
            return blocks("can", frame)
        elif frame == faults.get("eot_at"):
            return blocks("eot", frame)
        elif frame in nak or (every and frame % every == 0):
            naks += 1
            heard = "NAK"
        elif (len(kept) + 1) * BLOCK > capacity:
            return blocks("too_large", frame)
        else:
            kept.append(acknowledged)
            # A garbled acknowledgement means nothing to the tool.
            heard = None if frame in garble else "ACK"
            garbled += frame in garble
        if heard == "ACK":
            acknowledged += 1
            in_a_row = 0
        elif heard == "NAK":
            in_a_row += 1
            in_all += 1
        else:
            # No answer: the same block goes again, and the machine may
            # have kept it. A wait that ends on stray bytes counts only
            # towards the limit in all.
            lost = True
            in_all += 1
            if not noisy:
                in_a_row += 1
                resends += 1
        if in_a_row > MAX_IN_A_ROW or in_all > MAX_IN_ALL:
            ended = min(frame, faults.get("fall_silent_at", frame))
            return blocks("timed_out", ended, fell)
        if acknowledged == BLOCKS:
            return blocks("completed", frame)


# What ends a failed block phase: the message area, the box, the machine's
# result.
BLOCK_FAILURES = {
    "can": (TOO_LARGE, TOO_LARGE_OR_CHECKSUM, "can_fault"),
    "too_large": (TOO_LARGE, TOO_LARGE_OR_CHECKSUM, "too_large"),
    "eot": (CHECKSUM_ERROR, TOO_LARGE_OR_CHECKSUM, "eot_fault"),
    "timed_out": (TIMED_OUT, TIMED_OUT, "abandoned"),
    "lost": (DEVICE_LOST, DEVICE_LOST_BOX, "unplugged"),
}


def frames_sample(rng, count, last=BLOCKS + 4):
    return sorted(rng.sample(range(1, last + 1), count))


def join(frames):
    return ",".join(str(f) for f in frames)


# The parts of a machine, each a table of rows (weight, name, make(rng) ->
# settings, failure): connecting, the faults before the identity is read;
# identity, the machine's texts with the answers to the questions they
# raise; frames, the faults of the block phase (whose outcome frames_of
# decides). failure: None, or the message area and the box of the failed
# upgrade.

def corrupt_answers(rng):
    counts = {q: rng.randint(0, 3) for q in "MPF"}
    counts[rng.choice("MPF")] = rng.randint(1, 3)
    return {"corrupt_answers": ",".join("%s:%d" % (q, n) for q, n in counts.items() if n),
            "corrupt_kind": rng.choice(["checksum", "length", "short"])}


def wrong_tags(rng):
    # At most nine bad echoes: the tenth would end the upgrade.
    wrong = rng.randint(0, 6)
    return {"wrong_probe_answers": rng.randint(0, 4), "wrong_echo_answers": wrong,
            "short_echo_answers": rng.randint(0, 9 - wrong)}


CONNECTING = [
    (50, None, lambda rng: {}, None),
    (8, "corrupt answers", corrupt_answers, None),
    (8, "wrong tags", wrong_tags, None),
    (5, "plugged in late",
     lambda rng: {"unplugged": 1, "replug_after_ms": rng.randint(300, 1500)}, None),
    (5, "device number taken", lambda rng: {"device_in_use": rng.randint(1, 3)}, None),
    (3, "ten wrong echoes", lambda rng: {"wrong_echo_answers": 10}, (ECHO_FAILED, ECHO_FAILED)),
    (3, "four corrupt answers to a query",
     lambda rng: {"corrupt_answers": rng.choice("MPF") + ":4",
                  "corrupt_kind": rng.choice(["checksum", "length", "short"])},
     (QUERY_FAILED, QUERY_FAILED_BOX)),
]


def texts(machine, questions=()):
    """An identity row's make: fixed texts; questions [(question, answer)]."""
    return lambda rng: (machine, list(questions))


IDENTITY = [
    (50, None, texts({}), None),
    (5, "same version, yes", texts({"software_version": SOFTWARE}, [(ASK_SAME, "yes")]), None),
    (5, "older package, yes", texts({"software_version": "1.2"}, [(ASK_OLDER, "yes")]), None),
    (3, "any-package machine", texts({"model": "DiDare", "hardware_version": "HW9"}), None),
    (4, "same version, no", texts({"software_version": SOFTWARE}, [(ASK_SAME, "no")]),
     (SAME_DECLINED, None)),
    (4, "older package, no", texts({"software_version": "1.2"}, [(ASK_OLDER, "no")]),
     (OLDER_DECLINED, None)),
    (4, "wrong model", texts({"model": "VQ-3000点钞机"}), (MODEL_MISMATCH, MODEL_MISMATCH)),
    (4, "wrong hardware", texts({"hardware_version": "HW1.3"}),
     (HARDWARE_MISMATCH, HARDWARE_MISMATCH)),
]


def rough_line(rng):
    """NAKs, silent frames and stray answers on a few frames: ridden out, or
    too many for the tool's limits."""
    faults = {}
    for frame in frames_sample(rng, rng.randint(2, 6)):
        key = rng.choice(["nak_at", "nak_at", "silent_at", "stray_at", "stray_instead_at"])
        faults.setdefault(key, []).append(frame)
    return faults


FRAMES = [
    (40, None, lambda rng: {}),
    (8, "NAKs", lambda rng: {"nak_at": frames_sample(rng, rng.randint(1, 3))}),
    (5, "every k-th frame NAKed", lambda rng: {"nak_every": rng.randint(2, 6)}),
    (5, "silent frames", lambda rng: {"silent_at": frames_sample(rng, rng.randint(1, 2))}),
    (5, "stray answers", lambda rng: {"stray_at": frames_sample(rng, rng.randint(1, 3)),
                                      "stray_byte": rng.choice([0x00, 0x3F, 0xA5, 0xFF])}),
    (6, "rough line", rough_line),
    (4, "garbled acknowledgements", lambda rng: {"garble_ack_at": frames_sample(rng, rng.randint(1, 2))}),
    (4, "rough and noisy line",
     lambda rng: dict(rough_line(rng), noise_every_us=rng.choice([2000, 3000, 5000]))),
    (2, "block request withheld", lambda rng: {"withhold_block_request": 1}),
    (3, "CAN", lambda rng: {"can_at": rng.randint(1, BLOCKS)}),
    (3, "EOT", lambda rng: {"eot_at": rng.randint(1, BLOCKS)}),
    (3, "flash too small", lambda rng: {"flash_capacity": rng.randint(1, BLOCKS - 1) * BLOCK}),
    (3, "falls silent", lambda rng: {"fall_silent_at": rng.randint(1, BLOCKS)}),
    (2, "falls silent on a noisy line",
     lambda rng: {"fall_silent_at": rng.randint(1, BLOCKS), "noise_every_us": 3000}),
    (3, "unplugged and plugged in again",
     lambda rng: {"unplug_at": rng.randint(1, BLOCKS), "replug_after_ms": rng.randint(200, 800)}),
]

# The operator's stop: while connecting, by the button or F8; by F8 (the
# button is disabled then) while the tool waits for the block request, and
# in the block phase.
STOPS = [(88, None), (2, "connecting, button"), (2, "connecting, F8"), (4, "block request"),
         (4, "blocks")]


def pick(rng, table):
    return rng.choices(table, weights=[row[0] for row in table])[0][1:]


def settings_text(faults):
    """Frame lists in the emulator's form: 3,7."""
    return {k: join(v) if isinstance(v, list) else v for k, v in faults.items()}


def make_plan(rng):
    """One upgrade's machine and what must come of it."""
    connect_name, connect_make, connect_failure = pick(rng, CONNECTING)
    identity_name, identity_make, identity_failure = pick(rng, IDENTITY)
    frames_name, frames_make = pick(rng, FRAMES)
    (stop,) = pick(rng, STOPS)
    connect, faults = connect_make(rng), frames_make(rng)
    identity, answers = identity_make(rng)

    # Only a stop's own plan has the operator stop: any other failure ends
    # the upgrade before the stop would come.
    def failing(kind, machine, log, box, result=None, asked=True, stopped=False):
        return Plan(kind, machine, answers if asked else [], stop if stopped else None, False,
                    log, box, result, None)

    if stop and stop.startswith("connecting"):
        # A machine never plugged in keeps the tool polling until the stop.
        by = "F8" if stop.endswith("F8") else "the button"
        return failing("stop while connecting, by " + by, dict(FITTING, unplugged=1), STOPPED, None,
                       asked=False, stopped=True)
    machine = dict(FITTING, **identity, **connect)
    if connect_failure:
        return failing(connect_name, machine, *connect_failure, asked=False)
    if identity_failure:
        return failing(identity_name, machine, *identity_failure)
    if stop == "block request":
        # A machine that never sends it keeps the tool waiting two seconds.
        return failing("stop while the block request is awaited",
                       dict(machine, withhold_block_request=1), STOPPED, None, "abandoned",
                       stopped=True)
    if stop == "blocks":
        # Frames that go unanswered for a second each give the stop its time.
        return failing("stop in the block phase", dict(machine, silent_at="1,2"), STOPPED, None,
                       "abandoned", stopped=True)
    machine.update(settings_text(faults))
    blocks = frames_of(faults)
    if blocks.outcome != "completed":
        log, box, result = BLOCK_FAILURES[blocks.outcome]
        kind = frames_name
        if blocks.fell_silent:
            result = "fell_silent"
        elif blocks.outcome == "timed_out":
            kind += ", too many failures"
        return failing(kind, machine, log, box, result)
    ridden = [n for n in (connect_name, identity_name, frames_name) if n]
    return Plan(RIDDEN.join(ridden) or "fitting machine", machine, answers, None, True,
                completed_log(blocks.resends, blocks.answer_lost), None, "completed", blocks)


def idle_problems(d):
    """How the controls differ from those of an idle tool with a package
    loaded: both commands at their captions and enabled, the settings
    usable, the focus on the upgrade button, no progress display, the
    clock (which restarts with its first tick)."""
    problems = []
    for control, caption in ((1029, UPGRADE), (1027, DETECT)):
        if d.text(control) != caption:
            problems.append("control %d shows %r" % (control, d.text(control)))
    for control in (1029, 1027, 1022, 1024):
        if not d.enabled(control):
            problems.append("control %d disabled" % control)
    for control in (1020, 1021):
        if d.visible(control):
            problems.append("control %d shown" % control)
    if d.focus() != 1029:
        problems.append("focus on %d" % d.focus())
    deadline = time.monotonic() + 5
    while not CLOCK.match(d.status(1019, 1)):
        if time.monotonic() > deadline:
            problems.append("no clock: %r" % d.status(1019, 1))
            break
        d.sleep(50)
    return problems


class Hang(Exception):
    pass


def tenths(samples):
    """The first and the last tenth of the samples (at least one each)."""
    n = max(1, len(samples) // 10)
    return samples[:n], samples[-n:]


class Soak(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.seed = int(os.environ.get("MUB_SOAK_SEED") or random.SystemRandom().randrange(1 << 32))
        self.upgrades = int(os.environ.get("MUB_SOAK_UPGRADES") or 20)
        sys.stderr.write("soak: seed %d, %d upgrades (MUB_SOAK_SEED=%d replays it)\n"
                         % (self.seed, self.upgrades, self.seed))
        sys.stderr.flush()

    def test_upgrades_in_a_row(self):
        rng = random.Random(self.seed)
        image = rng.randbytes(IMAGE_LENGTH)
        written = image + b"\xff" * (-len(image) % BLOCK)
        plans = [make_plan(rng) for _ in range(self.upgrades)]
        # Upgrade 0, outside the figures: Wine keeps the stack of the thread
        # that ended last (a thread cannot free the stack it runs on; the
        # next one to end frees it), some 4 MiB of private memory from the
        # first thread of the run that ends (the stand-in library's watch
        # over the first update) for good. A first transfer pays that, so
        # that the first tenth of the samples does not miss it.
        plans.insert(0, Plan("warm-up: fitting machine", FITTING, [], None, True,
                             completed_log(0), None, "completed", frames_of({})))

        work = self.work_folder(exe="mubflash.exe", files=[
            ("cfg.ini", harness.cfg_ini(port="USB", baud=BAUD, count="0")),
            ("firmware.mub", harness.package_file(MODEL, HARDWARE, SOFTWARE, image))])
        self.folder = work
        station = self.station(work, "USB", machine=dict(FITTING, abandon_after_ms=ABANDON_MS))
        program = self.start(work, "mubflash.exe")
        d = self.driver()
        d.find(CAPTION)
        linux = harness.linux_pid(work / "mubflash.exe")
        harness.load_package(d, work / "firmware.mub")

        records, problems, successes = [], [], 0
        for n, plan in enumerate(plans):
            round_start = time.monotonic()
            try:
                record = self.upgrade(d, station, n, plan, written, successes)
            except (Hang, harness.DriverError) as e:
                # The tool is stuck, or not where the plan has it: the rest
                # of the run would only repeat it.
                problems.append("upgrade %d (%s): %s" % (n, plan.kind, e))
                break
            successes += record["success"]
            record.update(usage=d.resources()._asdict(), linux=self.linux_figures(linux),
                          round_seconds=time.monotonic() - round_start)
            records.append(record)
            problems += ["upgrade %d (%s): %s" % (n, plan.kind, p) for p in record["problems"]]
            sys.stderr.write("soak: %3d %-60s %s %5.1f s%s\n" % (
                n, plan.kind[:60], "ok  " if record["success"] else "fail", record["seconds"],
                "  PROBLEM" if record["problems"] else ""))
            sys.stderr.flush()

        measured = [r for r in records if r["n"] > 0]
        growth = self.growth(measured) if measured else {}
        if len(records) == len(plans):
            self.close_tool(d, program)
            stored = harness.read_cfg_ini(work)
            settings = (stored["Port"], stored["BaudRate"], stored["Count"],
                        stored["FilePath"].lower())
            kept = ("USB", BAUD, str(successes),
                    harness.windows_path(work / "firmware.mub").lower())
            if settings != kept:
                problems.append("cfg.ini after closing: %r, not %r" % (settings, kept))
        problems += [g["problem"] for g in growth.values() if g["problem"]]
        self.report(measured, growth, problems)
        self.assertEqual(problems, [], "seed %d" % self.seed)

    def upgrade(self, d, station, n, plan, written, successes):
        """One upgrade of the plan; its record, with what differs from the
        plan under "problems"."""
        image_out, summary_out = "received-%03d.bin" % n, "summary-%03d.json" % n
        station.swap(dict(plan.machine, abandon_after_ms=ABANDON_MS,
                                  image_out=image_out, summary_out=summary_out))
        start = time.monotonic()
        deadline = start + UPGRADE_BOUND_S
        d.click(1029)
        d.wait_text(1029, STOP, 10000)
        answers, boxes = list(plan.answers), []
        if plan.stop:
            boxes = self.stop_as_planned(d, plan.stop, answers)
            answers = []
        boxes += self.until_idle(d, answers, deadline)
        seconds = time.monotonic() - start
        log, count = d.text(1016), d.text(1026)
        problems = idle_problems(d)

        summary = self.summary_of(station.work / summary_out, plan.result)
        received = station.work / image_out
        received = received.read_bytes() if received.exists() else None

        # A success that warns of a lost answer vouches for a completed
        # update only; one without the warning for the package's image too.
        shown_success = "升级完成！" in log
        machine_completed = summary is not None and summary.get("result") == "completed"
        if shown_success and not (machine_completed and (ANSWER_LOST in log or received == written)):
            problems.append("FALSE SUCCESS: the tool says %r, the machine %r" % (
                log, summary and summary.get("result")))
        if machine_completed and not shown_success:
            problems.append("a completed upgrade shown as %r" % log)
        problems += self.against_plan(plan, log, boxes, summary, received, written)
        expected_count = str(successes + (1 if shown_success else 0))
        if count != expected_count:
            problems.append("count %r after %d successes" % (count, int(expected_count)))
        return {"n": n, "kind": plan.kind, "planned_success": plan.success,
                "success": shown_success, "seconds": seconds, "log": log,
                "boxes": [b[0][1] for b in boxes],
                "machine": summary and summary.get("result"), "problems": problems}

    @staticmethod
    def stop_as_planned(d, stop, answers):
        """The operator's stop at its moment, after the answers to the
        questions that come first; [((title, text), answer)] of those."""
        if stop.startswith("connecting"):
            d.wait_text(1016, USB_NO_DEVICE, 10000)
            if stop.endswith("F8"):
                d.key(VK_F8)
            else:
                d.click(1029)
            return []
        boxes = []
        for _, answer in answers:
            boxes.append((d.msgbox(20000), answer))
            d.answer(answer)
        # The message area may still hold the last upgrade's texts until
        # this one has connected: what marks the moment is this upgrade's
        # own text, or the progress bar, which shows from the block request
        # on.
        if stop == "block request":
            d.wait_text(1016, CONNECTED + STARTING, 20000)
        else:
            deadline = time.monotonic() + 20
            while not d.visible(1020):
                if time.monotonic() > deadline:
                    raise Hang("no block phase: message area %r" % d.text(1016))
                d.sleep(20)
        d.key(VK_F8)
        return boxes

    def until_idle(self, d, answers, deadline):
        """Answers the boxes that come (the questions as planned, "no" to one
        not planned; an error box with OK) until the upgrade button shows
        its idle caption again; [((title, text), answer)]."""
        answers = list(answers)
        boxes = []
        while d.text(1029) != UPGRADE:
            if time.monotonic() > deadline:
                harness.screenshot(self.folder / "hang.png")
                raise Hang("no end within %d s: message area %r" % (UPGRADE_BOUND_S, d.text(1016)))
            box = d.box_within(200)
            if box is None:
                continue
            question = [t for _, t in d.msg_buttons()] == YES_NO
            answer = (answers.pop(0)[1] if answers else "no") if question else "ok"
            boxes.append((box, answer))
            d.answer(answer)
        return boxes

    @staticmethod
    def summary_of(path, planned):
        """The machine's summary of this upgrade: waited for when the plan
        says an update began (its end may come only with the silence that
        abandons it), looked at once otherwise."""
        deadline = time.monotonic() + (SUMMARY_BOUND_S if planned else 0)
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        if not path.exists():
            return None
        time.sleep(0.05)  # written whole by now: a line of JSON
        return json.loads(path.read_text(encoding="utf-8"))

    @staticmethod
    def against_plan(plan, log, boxes, summary, received, written):
        problems = []
        asked = [(box, answer) for box, answer in boxes if answer in ("yes", "no")]
        if [(text, answer) for (_, text), answer in asked] != list(plan.answers):
            problems.append("questions %r, planned %r" % (asked, plan.answers))
        errors = [text for (_, text), answer in boxes if answer == "ok"]
        if errors != ([plan.box] if plan.box else []):
            problems.append("boxes %r, planned %r" % (errors, plan.box))
        if any(title != CAPTION for (title, _), _ in boxes):
            problems.append("box titles %r" % [title for (title, _), _ in boxes])
        if plan.success:
            if not re.match(plan.log, log):
                problems.append("message area %r, planned a completion with %d resends%s" % (
                    log, plan.blocks.resends, " and the warning" if plan.blocks.answer_lost else ""))
        elif log != plan.log:
            problems.append("message area %r, planned %r" % (log, plan.log))
        result = summary and summary.get("result")
        if result != plan.result:
            problems.append("the machine's result %r, planned %r" % (result, plan.result))
        if plan.success and summary:
            seen = tuple(summary.get(k) for k in ("frames", "naks", "timeouts", "garbled_acks"))
            planned = (plan.blocks.frames, plan.blocks.naks, plan.blocks.timeouts, plan.blocks.garbled)
            if seen != planned:
                problems.append("frames, NAKs, timeouts, garbled ACKs %r, planned %r" % (seen, planned))
            if summary.get("identity") != {"M": MODEL, "P": HARDWARE, "F": SOFTWARE}:
                problems.append("identity answers %r" % summary.get("identity"))
        if not plan.success and received is not None:
            problems.append("an image was kept by a machine whose upgrade failed")
        if plan.success and received != b"".join(
                written[n * BLOCK:(n + 1) * BLOCK] for n in plan.blocks.kept):
            problems.append("the machine kept another image than planned")
        return problems

    @staticmethod
    def linux_figures(pid):
        """The same process from the Linux side: its threads (Wine's own
        would count too) and its resident anonymous memory, the part of the
        private memory that is in use."""
        status = harness.proc_status(pid)
        return {"threads": status["Threads"], "anonymous": status["RssAnon"]}

    @staticmethod
    def growth(records):
        """Per figure: the largest sample of the first and of the last tenth,
        the growth allowed, and a problem when it grew more."""
        figures = {
            "handles": (lambda r: r["usage"]["handles"], ALLOWED_HANDLES),
            "threads": (lambda r: r["usage"]["threads"], ALLOWED_THREADS),
            "private bytes": (lambda r: r["usage"]["private_bytes"], ALLOWED_PRIVATE),
            "working set": (lambda r: r["usage"]["working_set"], ALLOWED_RESIDENT),
            "Linux threads": (lambda r: r["linux"]["threads"], ALLOWED_THREADS),
            "Linux anonymous": (lambda r: r["linux"]["anonymous"], ALLOWED_PRIVATE),
        }
        first, last = tenths(records)
        out = {}
        for name, (value, allowed) in figures.items():
            a, b = max(value(r) for r in first), max(value(r) for r in last)
            out[name] = {"first": a, "last": b, "allowed": allowed,
                         "problem": "%s grew from %d to %d (allowed %d)" % (name, a, b, allowed)
                         if b - a > allowed else None}
        return out

    def report(self, records, growth, problems):
        """The figures of the upgrades after the warm-up on stderr; with
        MUB_SOAK_REPORT, a short report in that file and every record in
        the same name with .json."""
        successes = sum(r["success"] for r in records)
        ridden = Counter(part for r in records if r["success"] for part in r["kind"].split(RIDDEN))
        failed = Counter(r["kind"] for r in records if not r["success"])
        seconds = [r["seconds"] for r in records] or [0]
        rounds = [r["round_seconds"] for r in records] or [0]
        lines = [
            "seed %d: %d of %d upgrades run after the warm-up, %d successes, %d failures"
            % (self.seed, len(records), self.upgrades, successes, len(records) - successes),
            "time per upgrade (button to idle): mean %.2f s, median %.2f s, longest %.2f s; "
            "with the machine's summary: mean %.2f s; in all %.0f s"
            % (statistics.mean(seconds), statistics.median(seconds), max(seconds),
               statistics.mean(rounds), sum(rounds)),
            "successes by what they rode out (an upgrade may ride out several):"]
        lines += ["  %4d  %s" % (c, k) for k, c in ridden.most_common()]
        lines.append("failures by what ended them:")
        lines += ["  %4d  %s" % (c, k) for k, c in failed.most_common()]
        lines.append("the largest sample of the first tenth and of the last, growth allowed:")
        lines += ["  %-15s %12d %12d  %+10d  (allowed %+d)"
                  % (name, g["first"], g["last"], g["last"] - g["first"], g["allowed"])
                  for name, g in growth.items()]
        lines.append("problems: %d" % len(problems))
        lines += ["  " + p for p in problems]
        text = "\n".join(lines) + "\n"
        sys.stderr.write("".join("soak: " + line + "\n" for line in lines))
        path = os.environ.get("MUB_SOAK_REPORT")
        if path:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
            with open(path + ".json", "w", encoding="utf-8") as out:
                json.dump({"seed": self.seed, "upgrades": self.upgrades, "growth": growth,
                           "problems": problems, "records": records},
                          out, ensure_ascii=False, indent=1)

if __name__ == "__main__":
    harness.main()

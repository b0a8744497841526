#!/usr/bin/python3
"""A station's minute on a line of 32 benches: machines put on and taken
away at their own pace, some of them with faults, the board on a
pseudo-terminal. Every arrival gets exactly one record, and the records
agree with what the machines themselves saw.

    MUB_BIN_DIR=build/native/bin station_minute_test.py
"""
import fcntl
import json
import os
import pty
import random
import signal
import struct
import sys
import subprocess
import termios
import threading
import time
import unittest

from station_test import BenchMachine, StationCase
from upgrade_test import MODEL, image, read_all

BENCHES = 32
MINUTE_S = 60
# A machine stays on its bench for this long, then the bench stays empty
# for longer than the station needs to see it gone (2 s without answer).
ON_S = (2.5, 5.0)
OFF_S = (3.0, 4.0)
# The machines of some benches: (settings, the reason of each of their
# records, whether the machine completes an update).
KINDS = [
    ({}, "ok", True),
    ({"garble_ack_at": "3"}, "unconfirmed", True),
    ({"model": "VQ-OTHER"}, "refused_model", False),
    ({"wrong_echo_answers": 100000}, "timeout", False),
]


class Minute(StationCase):
    def test_every_arrival_gets_one_record(self):
        data = image(1500, 31)
        kinds = [KINDS[i % len(KINDS)] if i % 3 == 0 else KINDS[0] for i in range(BENCHES)]
        benches = [self.bench("m%02d" % i, **kinds[i][0]) for i in range(BENCHES)]
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        shown = bytearray()
        reader = threading.Thread(target=lambda: read_all(master, shown))
        reader.start()
        args = ["upgrade", self.package(data), "--station", "--json"]
        for m in benches:
            args += ["--tty", m.tty]
        station = subprocess.Popen(self.tool(*args), stdout=subprocess.PIPE, stderr=slave,
                                   env=dict(os.environ, TERM="xterm"))
        out = []
        collector = threading.Thread(target=lambda: out.extend(station.stdout))
        collector.start()

        # Each bench's machines come and go; the first is on from the start.
        arrivals = [1] * BENCHES
        rng = random.Random(26)
        due = [rng.uniform(*ON_S) for _ in benches]
        on = [True] * BENCHES
        start = time.monotonic()
        while time.monotonic() - start < MINUTE_S:
            now = time.monotonic() - start
            for i, m in enumerate(benches):
                if now < due[i]:
                    continue
                if on[i]:
                    m.switch_off()
                    due[i] = now + rng.uniform(*OFF_S)
                elif now + ON_S[1] < MINUTE_S:
                    m.switch_on_another(**dict({"model": MODEL}, **kinds[i][0]))
                    arrivals[i] += 1
                    due[i] = now + rng.uniform(*ON_S)
                else:
                    due[i] = MINUTE_S
                    continue
                on[i] = not on[i]
            time.sleep(0.05)
        # The last machines get their time, then the station stops.
        time.sleep(ON_S[1])
        station.send_signal(signal.SIGTERM)
        self.assertEqual(station.wait(timeout=30), 1)
        collector.join()
        station.stdout.close()
        os.close(slave)
        reader.join()
        os.close(master)

        records = [json.loads(line) for line in out]
        self.assertIn("totals", records[-1])
        records = records[:-1]
        updates = sum(len([u for u in m.updates() if u["result"] == "completed"])
                      for m in benches)
        print("\n%d arrivals on %d benches: %d records; the machines completed %d updates, "
              "the records say %d" % (sum(arrivals), BENCHES, len(records), updates,
                                      len([r for r in records if r["blocks"] > 0 and
                                           r["result"] in ("ok", "unconfirmed")])),
              file=sys.stderr)
        for i, m in enumerate(benches):
            with self.subTest(m.tty):
                mine = [r["reason"] for r in records if r["port"] == m.tty]
                _, reason, updates = kinds[i]
                self.assertEqual(mine, [reason] * arrivals[i])
                completed = [u for u in m.updates() if u["result"] == "completed"]
                self.assertEqual(len(completed), arrivals[i] if updates else 0)


if __name__ == "__main__":
    unittest.main()

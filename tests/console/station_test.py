#!/usr/bin/python3
"""`mubtool upgrade` as a production station runs it: --station serving
machine after machine, --wait bounding the search, --retry after faults and
--dry-run stopping short of the update. The real command against real
machine_emulator processes on socat pseudo-terminal pairs, as in
upgrade_test.py.

    MUB_BIN_DIR=build/native/bin station_test.py
"""
import json
import os
import queue
import signal
import subprocess
import threading
import time
import unittest

import harness
from upgrade_test import (DONE, HARDWARE, MODEL, MODEL_MISMATCH, SAME_DECLINED, STOPPED,
                          Machine, UpgradeCase, image, json_output, padded)

INFO_READ = "机器信息读取成功！"
NOT_FOUND = "通讯连接超时！！！ 未检测到USB设备或USB设备号被占用，关闭其他程序，重新插入USB线，然后打开机器电源。"


class BenchMachine(Machine):
    """A machine on a bench that can be switched off, and another one
    switched on in its place (the emulator reads its changed file again)."""

    def __init__(self, folder, name, **settings):
        super().__init__(folder, name, **settings)
        self.name = name
        self.settings = dict(settings)

    def switch_off(self):
        self.emulator._proc.send_signal(signal.SIGUSR1)

    def switch_on_another(self, **settings):
        """The next machine on this bench: its settings over this one's."""
        config = {"baud": 115200, "model": MODEL, "hardware_version": HARDWARE,
                  "software_version": "1.00", "image_out": self.out,
                  "summary_out": self.summary_file}
        config.update(settings)
        cfg = self.folder / (self.name + ".cfg")
        new = self.folder / (self.name + ".cfg.new")
        new.write_text(harness.machine_config(config), encoding="utf-8")
        os.replace(new, cfg)
        self.emulator._proc.send_signal(signal.SIGUSR2)

    def updates(self):
        """The summaries of every update the machine has seen, oldest first."""
        log = (self.folder / (self.name + ".log")).read_text(encoding="utf-8")
        return [json.loads(line) for line in log.splitlines() if line.startswith("{")]


class Running:
    """mubtool in the background: its JSON records as they come."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.records = queue.Queue()
        self.err = bytearray()
        self._out = threading.Thread(target=self._read_out)
        self._err = threading.Thread(target=self._read_err)
        self._out.start()
        self._err.start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.records.put(json.loads(line))

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            self.err += chunk

    def next(self, timeout):
        try:
            return self.records.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no record within %d s; stderr: %s" %
                                 (timeout, self.err.decode("utf-8", "replace")[-2000:]))

    def await_progress(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text not in self.err.decode("utf-8", "replace"):
            if time.monotonic() > deadline:
                raise AssertionError("no %r within %d s: %s" % (text, timeout, self.err[-2000:]))
            time.sleep(0.05)

    def none_within(self, seconds):
        try:
            r = self.records.get(timeout=seconds)
        except queue.Empty:
            return True
        self.records.put(r)
        return False

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends the signal; the exit code and the records that came after."""
        self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=timeout)
        self._close()
        rest = []
        while not self.records.empty():
            rest.append(self.records.get())
        return rc, rest

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()

    def _close(self):
        self._out.join()
        self._err.join()
        for pipe in (self.proc.stdout, self.proc.stderr):
            if not pipe.closed:
                pipe.close()


class StationCase(UpgradeCase):
    def bench(self, name, over_tcp=False, **settings):
        m = BenchMachine(self.folder, name, **settings)
        self.machines.append(m)
        return m.serve_over_tcp() if over_tcp else m

    def start(self, *args):
        r = Running(self.tool(*map(str, args)))
        self.addCleanup(r.kill)
        return r


class Station(StationCase):
    def test_a_machine_left_on_the_bench_is_upgraded_once_and_the_next_after_it(self):
        data = image(3000, 11)  # 24 blocks
        benches = [self.bench("bench0"), self.bench("bench1", software_version="0.50")]
        log = self.folder / "station.csv"
        args = ["upgrade", self.package(data), "--station", "--json", "--log", log]
        for m in benches:
            args += ["--tty", m.tty]
        station = self.start(*args)
        first = {}
        for _ in benches:
            r = station.next(30)
            first[r["port"]] = r
        for m in benches:
            r = first[m.tty]
            self.assertEqual([r["result"], r["reason"], r["softwareVersionAfter"]],
                             ["ok", "ok", "1.01"])
            self.assertEqual(m.received(), padded(data))
        self.assertEqual(first[benches[1].tty]["softwareVersionBefore"], "0.50")
        # Both machines stay on the bench, switched on and answering, for
        # 10 s of the station: neither is upgraded again.
        self.assertTrue(station.none_within(10))
        for m in benches:
            self.assertEqual([u["result"] for u in m.updates()], ["completed"])

        # The first machine is switched off and taken away; 3 s later the
        # next one is put on its bench and switched on.
        bench = benches[0]
        bench.switch_off()
        time.sleep(3)
        bench.switch_on_another(model=MODEL, software_version="0.90")
        r = station.next(30)
        self.assertEqual([r["port"], r["result"], r["softwareVersionBefore"],
                          r["softwareVersionAfter"]], [bench.tty, "ok", "0.90", "1.01"])
        self.assertEqual([u["result"] for u in bench.updates()], ["completed", "completed"])
        self.assertEqual([u["result"] for u in benches[1].updates()], ["completed"])

        rc, rest = station.stop(signal.SIGTERM)
        self.assertEqual(rc, 0, station.err)
        # The totals close the records; nothing else came.
        self.assertEqual(len(rest), 1, rest)
        self.assertEqual(rest[0]["totals"]["ok"], 3)
        rows = log.read_text(encoding="utf-8").splitlines()
        self.assertEqual(len(rows), 1 + 3, rows)

    def test_a_port_that_disappears_and_comes_back_brings_the_next_machine(self):
        # The serial adapter is pulled out with its machine and another one
        # plugged in under the same name, quicker than the silence that
        # counts as gone: the port that went away is what tells the station.
        data = image(3000, 19)
        first = self.bench("swap")
        station = self.start("upgrade", self.package(data), "--station", "--json",
                             "--tty", first.tty)
        r = station.next(30)
        self.assertEqual([r["result"], r["softwareVersionBefore"]], ["ok", "1.00"])
        time.sleep(0.5)
        began = time.monotonic()
        first.stop()
        self.machines.remove(first)
        second = self.bench("swap", software_version="0.70")
        self.assertEqual(second.tty, first.tty)
        self.assertLess(time.monotonic() - began, 1.5, "the swap itself took too long")
        r = station.next(30)
        self.assertEqual([r["result"], r["softwareVersionBefore"]], ["ok", "0.70"])
        self.assertEqual(second.received(), padded(data))
        rc, rest = station.stop()
        self.assertEqual([rc, len(rest)], [0, 1], station.err)

    def test_a_station_behind_a_server_serves_the_next_machine_once_one_has_left(self):
        data = image(3000, 20)
        bench = self.bench("served", over_tcp=True)
        station = self.start("upgrade", self.package(data), "--station", "--json",
                             *bench.option())
        r = station.next(30)
        self.assertEqual([r["port"], r["result"], r["softwareVersionBefore"]],
                         [bench.port, "ok", "1.00"])
        self.assertEqual(bench.received(), padded(data))
        # Switched on and answering through the server, the machine is not
        # taken for gone: it is not upgraded again.
        self.assertTrue(station.none_within(4))
        bench.switch_off()
        time.sleep(3)
        bench.switch_on_another(software_version="0.90")
        r = station.next(30)
        self.assertEqual([r["port"], r["result"], r["softwareVersionBefore"]],
                         [bench.port, "ok", "0.90"])
        self.assertEqual([u["result"] for u in bench.updates()], ["completed", "completed"])
        rc, rest = station.stop()
        self.assertEqual([rc, [x["totals"]["ok"] for x in rest]], [0, [2]], station.err)

    def test_a_stop_ends_the_station_with_the_records_of_what_ran(self):
        # One machine done, one in the middle of a slow transfer, one port
        # where nobody is: the stop ends the transfer and the search, and
        # records the one machine it stopped.
        data = image(20000, 12)  # 157 blocks
        quick = self.bench("quick")
        slow = self.bench("slow", baud=9600, abandon_after_ms=300)
        empty = harness.SerialPair(self.folder, "empty")
        self.addCleanup(empty.stop)
        station = self.start("upgrade", self.package(data), "--station", "--json",
                             "--tty", quick.tty, "--tty", slow.tty, "--tty", empty.host)
        r = station.next(30)
        self.assertEqual([r["port"], r["result"]], [quick.tty, "ok"])
        station.await_progress("%s: 10%% " % slow.tty, 30)
        began = time.monotonic()
        rc, rest = station.stop(signal.SIGHUP)
        self.assertLess(time.monotonic() - began, 5)
        self.assertEqual(rc, 1, station.err)
        records, totals = json_output("\n".join(json.dumps(x) for x in rest))
        self.assertEqual([(x["port"], x["result"], x["reason"], x["message"]) for x in records],
                         [(slow.tty, "stopped", "stopped", STOPPED)])
        self.assertGreater(records[0]["blocks"], 0)
        self.assertEqual([totals["ok"], totals["stopped"], totals["failed"]], [1, 1, 0])
        self.assertIsNone(slow.received())


class Wait(StationCase):
    def test_the_search_ends_with_not_found_after_the_bound(self):
        data = image(300, 13)
        empty = harness.SerialPair(self.folder, "nobody")
        self.addCleanup(empty.stop)
        began = time.monotonic()
        rc, out, err = self.run_tool("upgrade", self.package(data), "--json", "--wait", "1.5",
                                     "--tty", empty.host)
        took = time.monotonic() - began
        (r,), totals = json_output(out)
        self.assertEqual([rc, r["result"], r["reason"], r["message"]],
                         [1, "failed", "not_found", NOT_FOUND], err)
        self.assertGreaterEqual(r["elapsedMs"], 1500)
        # The window's own search on one tty takes about 7 s.
        self.assertLess(took, 5)

    def test_a_station_with_a_bound_records_each_empty_search_and_looks_again(self):
        data = image(300, 14)
        m = self.bench("late", unplugged=1)
        station = self.start("upgrade", self.package(data), "--station", "--json", "--wait", "1",
                             "--tty", m.tty)
        for _ in range(2):
            r = station.next(10)
            self.assertEqual([r["port"], r["reason"]], [m.tty, "not_found"])
        m.emulator._proc.send_signal(signal.SIGUSR2)
        for _ in range(3):
            r = station.next(10)
            if r["reason"] != "not_found":
                break
        self.assertEqual([r["result"], r["reason"]], ["ok", "ok"])
        self.assertEqual(m.received(), padded(data))
        rc, _ = station.stop()
        self.assertEqual(rc, 1)  # the empty searches failed


class Retry(StationCase):
    def test_a_machine_runs_again_after_a_fault_another_run_may_cure(self):
        data = image(2000, 15)  # 16 blocks
        rows = [
            # machine's settings, the reasons of its runs in order
            ("checksum", {"eot_at": 3}, ["checksum", "ok"]),
            ("unconfirmed", {"garble_ack_at": 5}, ["unconfirmed", "unconfirmed", "unconfirmed"]),
            ("timeout", {"silent_at": "4,5,6,7"}, ["timeout", "timeout", "timeout"]),
            ("refused", {"model": "VQ-OTHER"}, ["refused_model"]),
            ("declined", {"software_version": "1.01"}, ["declined_same"]),
        ]
        machines = [self.machine("r%d" % i, **settings) for i, (_, settings, _) in enumerate(rows)]
        args = ["upgrade", self.package(data), "--json", "--retry", "2"]
        for m in machines:
            args += ["--tty", m.tty]
        rc, out, err = self.run_tool(*args)
        records, totals = json_output(out)
        self.assertEqual(rc, 1, err)
        for (name, _, reasons), m in zip(rows, machines):
            with self.subTest(name):
                self.assertEqual([r["reason"] for r in records if r["port"] == m.tty], reasons)
        # Each run is a record of its own, in the totals too.
        self.assertEqual(sum(totals[k] for k in ("ok", "unconfirmed", "failed", "stopped")),
                         len(records))
        self.assertEqual(machines[0].received(), padded(data))

    def test_a_machine_that_a_run_again_put_right_succeeds(self):
        data = image(2000, 16)
        m = self.machine("once", eot_at=2)
        rc, out, err = self.run_tool("upgrade", self.package(data), "--json", "--retry", "1",
                                     "--tty", m.tty)
        records, _ = json_output(out)
        self.assertEqual([r["reason"] for r in records], ["checksum", "ok"])
        self.assertEqual(rc, 0, err)


class DryRun(StationCase):
    def test_the_package_is_judged_and_no_update_begins(self):
        data = image(2000, 17)
        good = self.bench("good")
        other = self.bench("other", model="VQ-OTHER")
        same = self.bench("same", software_version="1.01")
        log = self.folder / "dry.csv"
        package = self.package(data)
        rc, records = self.upgrade_json(package, [good, other, same], "--dry-run", "--log", log)
        self.assertEqual(rc, 1)
        expected = {good.tty: ("ok", "ok", INFO_READ),
                    other.tty: ("failed", "refused_model", MODEL_MISMATCH),
                    same.tty: ("failed", "declined_same", SAME_DECLINED)}
        for m in (good, other, same):
            r = records[m.tty]
            self.assertEqual((r["result"], r["reason"], r["message"]), expected[m.tty], r)
            self.assertIs(r.get("dryRun"), True)
            self.assertEqual([r["blocks"], r["softwareVersionAfter"]], [0, ""])
            # The machine saw no start byte: no update began, so none ended.
            self.assertEqual(m.updates(), [])
            self.assertIsNone(m.summary())
            self.assertIsNone(m.received())
        self.assertEqual([row.split(",")[-1] for row in
                          log.read_text(encoding="utf-8").splitlines()[1:]], ["true"] * 3)

        # Answered by the options, the same version would go in; and the
        # machine, left without a session, takes the real upgrade.
        rc, records = self.upgrade_json(package, [same], "--dry-run", "--allow-same-version")
        self.assertEqual([rc, records[same.tty]["reason"]], [0, "ok"])
        rc, records = self.upgrade_json(package, [good])
        self.assertEqual([rc, records[good.tty]["reason"]], [0, "ok"])
        self.assertNotIn("dryRun", records[good.tty])
        self.assertEqual(good.received(), padded(data))

    def test_bad_station_options_exit_2_with_the_usage(self):
        package = self.package(image(200, 18))
        cases = [
            ("a wait of nothing", ["--wait", "0"]),
            ("a wait that is not a number", ["--wait", "soon"]),
            ("a negative retry", ["--retry", "-1"]),
            ("a retry that is not a number", ["--retry", "2x"]),
            ("a dry run of a detection", ["--dry-run", "--model-check-only"]),
        ]
        for name, options in cases:
            with self.subTest(name):
                rc, out, err = self.run_tool("upgrade", package, "--tty", "/dev/null", *options)
                self.assertEqual([rc, out], [2, ""], err)
                self.assertIn("usage: mubtool", err)


class OncePerArrival(StationCase):
    def test_a_machine_that_answers_but_fails_is_served_once_while_it_stays(self):
        # Each machine answers the probe and then fails, and stays on its
        # bench, switched on: one record each (two with the one run again
        # that --retry allows a timeout), however long it stays.
        data = image(1500, 23)
        rows = [
            ("its tag echo never right", {"wrong_echo_answers": 100000}, ["timeout", "timeout"]),
            ("its identity spoilt", {"corrupt_answers": "M:100000"}, ["timeout", "timeout"]),
            ("its model refused", {"model": "VQ-OTHER"}, ["refused_model"]),
        ]
        benches = [self.bench("f%d" % i, **settings) for i, (_, settings, _) in enumerate(rows)]
        args = ["upgrade", self.package(data), "--station", "--json", "--retry", "1"]
        for m in benches:
            args += ["--tty", m.tty]
        station = self.start(*args)
        time.sleep(8)
        rc, rest = station.stop(signal.SIGTERM)
        self.assertEqual(rc, 1, station.err)
        records = [r for r in rest if "totals" not in r]
        for (name, _, reasons), m in zip(rows, benches):
            with self.subTest(name):
                self.assertEqual([r["reason"] for r in records if r["port"] == m.tty], reasons)


if __name__ == "__main__":
    unittest.main()

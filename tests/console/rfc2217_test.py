#!/usr/bin/python3
"""`mubtool upgrade --rfc2217` natively, against ser2net (Debian's ser2net,
a telnet(rfc2217) accepter in front of each machine's pseudo-terminal, as a
factory's Linux box runs it) and against an RFC 2217 server of the tests'
own for the faults ser2net does not make (tests/e2e/rfc2217_faults.py).
The machines are machine_emulator processes on socat pairs, as in
upgrade_test.py; the rate the tool set is read with termios on the
server's end of each pair.

    MUB_BIN_DIR=build/native/bin rfc2217_test.py
"""
import re
import time
import unittest

import harness
import rfc2217_faults
import upgrade_test
from station_test import BenchMachine, StationCase
from upgrade_test import (ANSWER_LOST, DEVICE_LOST, DONE, SCAN_TIMED_OUT, UpgradeCase, image,
                          json_output, padded)


def ff_everywhere(blocks):
    """An image whose k-th block has 0xFF in its place k mod 128, and 0xFF
    doubled at the place after: every place of a frame's data carries a
    0xFF in some frame, besides the checksums that happen to."""
    data = bytearray()
    for k in range(blocks):
        block = bytearray((k * 3 + i * 7) % 251 for i in range(128))
        block[k % 128] = 0xFF
        block[(k + 1) % 128] = 0xFF
        data += block
    return bytes(data[:-40])  # the last block padded with 0xFF


class Ser2netUpgrades(UpgradeCase):
    def test_the_tool_sets_the_servers_port_to_the_rate_of_baud(self):
        rows = [
            # --baud, the image
            (115200, ff_everywhere(128)),
            (9600, image(2000, 31)),  # 16 blocks
        ]
        for baud, data in rows:
            with self.subTest(baud=baud):
                m = self.machine("set%d" % baud, rfc2217=True, baud=baud)
                p = self.start_tool("upgrade", self.package(data), "--json", "--baud", str(baud),
                                    *m.option())
                self.wait_for_progress(p, [m], "% ")
                # The server's end of the pair, while the server holds it.
                during = harness.tty_rate(m.tty)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 0, err)
                (r,), _ = json_output(out.decode("utf-8"))
                self.assertEqual([r["port"], r["result"], r["reason"], r["systemError"]],
                                 [m.port, "ok", "ok", ""])
                self.assertEqual(during, baud)
                self.assertNotEqual(harness.Ser2net.SETTING, "%dn81" % baud)
                self.assertEqual(m.received(), padded(data))

    def test_machines_over_rfc2217_mix_with_the_other_lines(self):
        data = image(3000, 32)  # 24 blocks
        served = self.machine("served", rfc2217=True)
        raw = self.machine("raw", over_tcp=True)
        local = self.machine("local")
        rc, out, err = self.run_tool("upgrade", self.package(data), "--json",
                                     *served.option("SN 8"), *raw.option(), *local.option())
        self.assertEqual(rc, 0, err)
        records = {r["port"]: r for r in json_output(out)[0]}
        self.assertEqual(set(records), {served.port, raw.port, local.tty})
        self.assertTrue(served.port.startswith("rfc2217:127.0.0.1:"), served.port)
        self.assertEqual([records[served.port][k] for k in ("label", "result", "blocks")],
                         ["SN 8", "ok", 24])
        for m in (served, raw, local):
            self.assertEqual(m.received(), padded(data))
        self.assertIn("%s: 50%% " % served.port, err)


class Rfc2217Reasons(UpgradeCase):
    """The reasons table of upgrade_test.Reasons, every machine behind
    ser2net: the server stopped while the blocks go out is link_lost, and
    while the search probes a silent machine, with the next connect
    refused, port_error."""

    ROWS = upgrade_test.Reasons.ROWS
    CAUSES = upgrade_test.Reasons.CAUSES
    each_reason = upgrade_test.Reasons.each_reason

    def test_each_reason_over_ser2net_speaking_rfc2217(self):
        self.each_reason("--rfc2217")


class FaultyServers(UpgradeCase):
    def fault_server(self, mode, relay, **options):
        server = rfc2217_faults.FaultServer(mode, relay, **options).start()
        self.addCleanup(server.stop)
        return server

    def test_each_fault_of_an_rfc2217_server_ends_in_its_reason(self):
        data = image(3000, 33)  # 24 blocks
        # The identity takes a few dozen bytes of the tool's; the 600th is
        # inside the fifth block frame, and the machine's next bytes are
        # its answer to it.
        cut = 600
        rows = [
            # label, the server's mode and options, result, reason,
            # message (start), the cause after the address (None: none)
            ("refused", "refuse", {}, "failed", "port_error", SCAN_TIMED_OUT,
             ": the server refused COM-PORT-OPTION"),
            ("no rate", "no-rate", {}, "failed", "port_error", SCAN_TIMED_OUT,
             ": the server did not confirm SET-BAUDRATE within 2 s"),
            ("other rate", "other-rate", {}, "failed", "port_error", SCAN_TIMED_OUT,
             ": the server set its port to 57600 baud, not 115200"),
            # A character's error spoils the answer it came with: the
            # machine kept the block, the tool cannot know, as over COM.
            ("framing", "line-error", {"count": cut, "state": rfc2217_faults.FRAMING},
             "unconfirmed", "unconfirmed", DONE, None),
            ("parity", "line-error", {"count": cut, "state": rfc2217_faults.PARITY},
             "unconfirmed", "unconfirmed", DONE, None),
            ("overrun", "line-error", {"count": cut, "state": rfc2217_faults.OVERRUN},
             "unconfirmed", "unconfirmed", DONE, None),
            # A break: the other end is gone or reset.
            ("break", "line-error", {"count": cut, "state": rfc2217_faults.BREAK},
             "failed", "link_lost", DEVICE_LOST, None),
            ("fine", "fine", {}, "ok", "ok", DONE, None),
        ]
        machines, servers = {}, {}
        for label, mode, options, _, _, _, _ in rows:
            machines[label] = self.machine(re.sub(r"\W", "-", label))
            servers[label] = self.fault_server(mode, machines[label].tty, **options)
        args = ["upgrade", self.package(data), "--json", "--wait", "3"]
        for label, server in servers.items():
            args += ["--rfc2217", "127.0.0.1:%d=%s" % (server.port, label)]
        rc, out, err = self.run_tool(*args)
        self.assertEqual(rc, 1, err)
        records = {r["label"]: r for r in json_output(out)[0]}
        for label, mode, options, result, reason, message, cause in rows:
            with self.subTest(label):
                r = records[label]
                address = "127.0.0.1:%d" % servers[label].port
                self.assertEqual([r["port"], r["result"], r["reason"]],
                                 ["rfc2217:" + address, result, reason], r)
                self.assertTrue(r["message"].startswith(message), r)
                self.assertEqual(r["message"].endswith(ANSWER_LOST), result == "unconfirmed", r)
                self.assertEqual(r["systemError"], "" if cause is None else address + cause, r)
                # Every server that took COM-PORT-OPTION was asked for the
                # rate of --baud.
                self.assertEqual(set(servers[label].rates), set() if mode == "refuse" else {115200})
                if result != "failed":
                    self.assertEqual(r["blocks"], 24, r)
        # The machines behind the servers that set no port were never
        # upgraded; the rest as the rows say.
        for label in ("refused", "no rate", "other rate"):
            self.assertIsNone(machines[label].received(), label)
        self.assertEqual(machines["fine"].received(), padded(data))

    server_named_wrong_or_twice = upgrade_test.TcpServers.server_named_wrong_or_twice

    def test_a_server_named_wrong_or_twice_exits_2_before_any_machine(self):
        self.server_named_wrong_or_twice("--rfc2217")


class Ser2netStation(StationCase):
    def test_a_station_of_four_machines_behind_four_ser2net_ports(self):
        # One ser2net with a port for each bench, as a factory's box runs
        # it: every machine is upgraded once, and the machine that takes a
        # bench's place after is upgraded in its turn.
        data = image(3000, 35)  # 24 blocks
        benches = [BenchMachine(self.folder, "b%d" % i, software_version="0.%d0" % (i + 1))
                   for i in range(4)]
        self.machines += benches
        server = harness.Ser2net(self.folder, "station", [m.tty for m in benches])
        self.addCleanup(server.stop)
        for m, address in zip(benches, server.addresses):
            m.server, m.address, m.port, m.kind = server, address, "rfc2217:" + address, "--rfc2217"
        args = ["upgrade", self.package(data), "--station", "--json"]
        for m in benches:
            args += m.option()
        station = self.start(*args)
        first = {}
        for _ in benches:
            r = station.next(30)
            first[r["port"]] = r
        for i, m in enumerate(benches):
            r = first[m.port]
            self.assertEqual([r["result"], r["softwareVersionBefore"], r["softwareVersionAfter"]],
                             ["ok", "0.%d0" % (i + 1), "1.01"], r)
            self.assertEqual(m.received(), padded(data))
        bench = benches[2]
        bench.switch_off()
        time.sleep(3)
        bench.switch_on_another(software_version="0.90")
        r = station.next(30)
        self.assertEqual([r["port"], r["result"], r["softwareVersionBefore"]],
                         [bench.port, "ok", "0.90"])
        # The others stayed on their benches, answering: nothing more.
        self.assertTrue(station.none_within(1))
        for m in benches:
            self.assertEqual([u["result"] for u in m.updates()],
                             ["completed"] * (2 if m is bench else 1), m.name)
        rc, rest = station.stop()
        self.assertEqual([rc, [x["totals"]["ok"] for x in rest]], [0, [5]], station.err)


if __name__ == "__main__":
    unittest.main()

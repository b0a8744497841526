"""The Windows `mubtool upgrade` under Wine, run from outside as a site's
script runs it: over a COM port (machine_emulator on a socat pseudo-terminal
pair mapped as the port), over USB (the stand-in BridgeMini.dll beside the
tool) and through a network serial server on the loopback (socat in front
of such a pair, ser2net speaking RFC 2217, or a server that fails on
purpose, tcp_faults and rfc2217_faults). The package
is made by tests/package/make_fixtures.py, without the tool's code; the
summary is code page 936 text, the JSON UTF-8."""
import csv
import hashlib
import io
import json
import random
import signal
import subprocess

import harness
import rfc2217_faults
import tcp_faults

MODEL, HARDWARE = "VQ-2000点钞机", "HW1.2"
MACHINE = {"model": MODEL, "hardware_version": HARDWARE, "software_version": "1.00",
           "baud": 115200}
IMAGE = bytes(random.Random(11).randrange(256) for _ in range(3000))  # 24 blocks
WRITTEN = IMAGE + b"\xff" * 72
MACHINE_PORT = 23


class MubtoolUpgrade(harness.E2ETestCase):
    def work(self):
        return self.work_folder(exe="mubtool.exe", files=[
            ("firmware.mub", harness.package_file(MODEL, HARDWARE, "1.01", IMAGE))])

    def mubtool(self, work, *args):
        p = subprocess.run([str(harness.WINE_RUN), str(work / "mubtool.exe"), *args],
                           cwd=work, capture_output=True, timeout=120)
        return p.returncode, p.stdout, p.stderr

    def test_upgrade_over_a_com_port(self):
        work = self.work()
        station = self.station(work, "COM", machine=MACHINE, port=MACHINE_PORT)
        log = work / "records.csv"
        rc, out, err = self.mubtool(work, "upgrade", harness.windows_path(work / "firmware.mub"),
                                    "--port", str(MACHINE_PORT), "--log",
                                    harness.windows_path(log))
        self.assertEqual(rc, 0, err.decode("gbk", "replace"))
        self.assertEqual(station.received(), WRITTEN)
        summary = out.decode("gbk")
        self.assertRegex(summary, r"^COM%d: ok, VQ-2000点钞机 HW1\.2 1\.00, \d+\.\d{3} s, "
                                  r"24/24 blocks, 0 resends: 升级完成！ 耗时:[0-9.]+秒\n$"
                         % MACHINE_PORT)
        rows = list(csv.reader(io.StringIO(log.read_bytes().decode("gbk"), newline="")))
        self.assertEqual([len(rows), rows[1][1:6]],
                         [2, ["COM%d" % MACHINE_PORT, MODEL, HARDWARE, "1.00", "ok"]])

    def test_progress_json_is_utf8(self):
        work = self.work()
        station = self.station(work, "COM", machine=MACHINE, port=MACHINE_PORT)
        rc, out, err = self.mubtool(work, "upgrade", "firmware.mub", "--port", str(MACHINE_PORT),
                                    "--progress-json")
        self.assertEqual(rc, 0, err.decode("utf-8", "replace"))
        self.assertEqual(station.received(), WRITTEN)
        events = [json.loads(line) for line in err.decode("utf-8").splitlines()]
        # The totals end standard error as JSON too.
        self.assertEqual(events.pop(), {"totals": {"ok": 1, "unconfirmed": 0, "failed": 0,
                                                   "stopped": 0, "reasons": {"ok": 1}}})
        self.assertEqual({e["machine"] for e in events}, {"COM%d" % MACHINE_PORT})
        self.assertEqual([events[0]["phase"], events[-1]["phase"], events[-1]["result"]],
                         ["connecting", "ended", "ok"])
        self.assertIn("transferring", [e["phase"] for e in events])
        self.assertTrue(events[-1]["message"].startswith("升级完成！ 耗时:"), events[-1])
        # The summary stays in code page 936.
        self.assertIn("升级完成！", out.decode("gbk"))

    def test_records_in_code_page_936_and_json_in_utf_8(self):
        work = self.work()
        station = self.station(work, "COM", machine=MACHINE, port=MACHINE_PORT)
        log = work / "records.csv"
        common = ["upgrade", "firmware.mub", "--port", "%d=工位一" % MACHINE_PORT,
                  "--station-name", "产线甲", "--log", harness.windows_path(log)]
        rc, out, err = self.mubtool(work, *common)
        self.assertEqual(rc, 0, err.decode("gbk", "replace"))
        summary = out.decode("gbk")
        self.assertRegex(summary, r"^COM%d \[工位一\]: ok, VQ-2000点钞机 HW1\.2 1\.00, " % MACHINE_PORT)
        stamp, totals = err.decode("gbk").splitlines()[-1].split(" ", 1)
        self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        self.assertEqual(totals, "totals: 1 ok, 0 unconfirmed, 0 failed, 0 stopped (ok 1)")
        rc, out, err = self.mubtool(work, *common, "--json")
        self.assertEqual(rc, 0, err.decode("gbk", "replace"))
        self.assertEqual(station.received(), WRITTEN)
        lines = [json.loads(line) for line in out.decode("utf-8").splitlines()]
        self.assertEqual(lines[-1], {"totals": {"ok": 1, "unconfirmed": 0, "failed": 0,
                                                "stopped": 0, "reasons": {"ok": 1}}})
        r = lines[0]
        expected = {"port": "COM%d" % MACHINE_PORT, "label": "工位一", "station": "产线甲",
                    "reason": "ok", "systemError": "", "packageModel": MODEL, "packageHardwareVersion": HARDWARE,
                    "softwareVersionBefore": "1.00", "softwareVersionAfter": "1.01",
                    "imageSha256": hashlib.sha256(IMAGE).hexdigest()}
        self.assertEqual({k: r[k] for k in expected}, expected)
        self.assertRegex(r["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        # Both runs' rows under one header, in code page 936, each its own run.
        rows = list(csv.DictReader(io.StringIO(log.read_bytes().decode("gbk"), newline="")))
        self.assertEqual([(row["label"], row["station"], row["packageModel"], row["result"])
                          for row in rows], [("工位一", "产线甲", MODEL, "ok")] * 2)
        self.assertEqual(rows[1]["run"], r["run"])
        self.assertNotEqual(rows[0]["run"], rows[1]["run"])
        self.assertEqual(rows[1]["softwareVersionAfter"], "1.01")

    def test_upgrade_over_the_bridge_library_beside_the_tool(self):
        work = self.work()
        station = self.station(work, "USB", machine=MACHINE)
        rc, out, err = self.mubtool(work, "upgrade", "firmware.mub", "--usb", "--json")
        self.assertEqual(rc, 0, err.decode("gbk", "replace"))
        self.assertEqual(station.received(), WRITTEN)
        r = json.loads(out.decode("utf-8").splitlines()[0])
        self.assertEqual([r["port"], r["result"], r["model"], r["hardwareVersion"],
                          r["blocks"], r["totalBlocks"]],
                         ["USB", "ok", MODEL, HARDWARE, 24, 24])
        self.assertTrue(r["message"].startswith("升级完成！ 耗时:"), r)

    def test_a_port_that_does_not_open_is_named_with_the_systems_error(self):
        # No COM200 in the prefix: its open fails with ERROR_FILE_NOT_FOUND.
        work = self.work()
        rc, out, err = self.mubtool(work, "upgrade", "firmware.mub", "--port", "200", "--json")
        self.assertEqual(rc, 1, err.decode("gbk", "replace"))
        r = json.loads(out.decode("utf-8").splitlines()[0])
        self.assertEqual([r["result"], r["reason"]], ["failed", "port_error"], r)
        self.assertTrue(r["message"].startswith("通讯连接超时！！！"), r)
        self.assertIn("错误ID：2", r["systemError"])
        rc, out, err = self.mubtool(work, "upgrade", "firmware.mub", "--port", "200")
        self.assertRegex(out.decode("gbk"), r"^COM200: failed, \d+\.\d{3} s, 0/24 blocks, 0 resends, "
                                            r"port_error \(.*错误ID：2.*\): 通讯连接超时！！！")

    def test_a_label_that_code_page_936_cannot_write_is_refused(self):
        # Replaced by "?", two labels would become one: refused before any
        # machine is contacted. Chinese is written as it is.
        work = self.work()
        cases = [
            ("an emoji", ["--port", "200=工位\U0001F600"],
             "the label of COM200 holds a character that code page 936 cannot write"),
            ("Korean", ["--port", "200=작업대"],
             "the label of COM200 holds a character that code page 936 cannot write"),
            ("a station name with a line break", ["--port", "200", "--station-name", "产线\n甲"],
             "--station-name holds a control character (0x0A)"),
        ]
        for name, args, cause in cases:
            with self.subTest(name):
                rc, out, err = self.mubtool(work, "upgrade", "firmware.mub", *args)
                self.assertEqual([rc, out], [2, b""], err.decode("gbk", "replace"))
                self.assertIn("mubtool: " + cause, err.decode("gbk", "replace"))

    def test_upgrade_through_a_network_serial_server(self):
        work = self.work()
        station = self.station(work, "TCP", machine=MACHINE)
        address = station.server.address
        rc, out, err = self.mubtool(work, "upgrade", "firmware.mub", "--tcp", address + "=工位二",
                                    "--json")
        self.assertEqual(rc, 0, err.decode("gbk", "replace"))
        self.assertEqual(station.received(), WRITTEN)
        r = json.loads(out.decode("utf-8").splitlines()[0])
        self.assertEqual([r["port"], r["label"], r["result"], r["model"], r["systemError"],
                          r["blocks"], r["totalBlocks"]],
                         ["tcp:" + address, "工位二", "ok", MODEL, "", 24, 24])

    def test_upgrade_through_ser2net_that_the_tool_sets(self):
        # ser2net's port set by the tool to --baud over RFC 2217, beside a
        # server of the tests' own that refuses the option.
        work = self.work()
        station = self.station(work, "RFC2217", machine=dict(MACHINE, baud=9600))
        address = station.server.address
        spare = harness.SerialPair(work, "spare")
        self.addCleanup(spare.stop)
        refusing = rfc2217_faults.FaultServer("refuse", spare.host).start()
        self.addCleanup(refusing.stop)
        refused = "127.0.0.1:%d" % refusing.port
        p = subprocess.Popen([str(harness.WINE_RUN), str(work / "mubtool.exe"), "upgrade",
                              "firmware.mub", "--rfc2217", address + "=工位三", "--rfc2217",
                              refused + "=refused", "--baud", "9600", "--wait", "3", "--json"],
                             cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for raw in p.stderr:
            if raw.decode("gbk").split(" ", 1)[1].startswith("rfc2217:%s: 10%% " % address):
                break
        # The server's end of the pair, while the tool holds the line.
        rate = harness.tty_rate(station.host)
        out, err = p.communicate(timeout=120)
        self.assertEqual(p.returncode, 1, err.decode("gbk", "replace"))
        self.assertEqual(rate, 9600)
        self.assertEqual(station.received(), WRITTEN)
        records = {r["label"]: r for r in map(json.loads, out.decode("utf-8").splitlines()[:-1])}
        r = records["工位三"]
        self.assertEqual([r["port"], r["result"], r["model"], r["systemError"], r["blocks"],
                          r["totalBlocks"]], ["rfc2217:" + address, "ok", MODEL, "", 24, 24])
        r = records["refused"]
        self.assertEqual([r["port"], r["result"], r["reason"], r["systemError"]],
                         ["rfc2217:" + refused, "failed", "port_error",
                          refused + ": the server refused COM-PORT-OPTION"])

    def test_a_server_that_refuses_or_goes_away_is_named_with_the_winsock_error(self):
        work = self.work()
        # The closing server relays to the station's line in place of the
        # station's own server. The identity takes a few dozen bytes of the
        # tool's; the 600th is inside the fifth block frame. The refusing
        # server comes last: the port it gives back is not to be taken by
        # the other.
        station = self.station(work, "TCP", machine=MACHINE)
        servers = {"closed": tcp_faults.FaultServer("close-after", 600, relay=station.host),
                   "refused": tcp_faults.FaultServer("refuse")}
        for server in servers.values():
            server.start()
            self.addCleanup(server.stop)
        addresses = {label: "127.0.0.1:%d" % server.port for label, server in servers.items()}
        args = ["upgrade", "firmware.mub", "--json"]
        for label, address in addresses.items():
            args += ["--tcp", "%s=%s" % (address, label)]
        rc, out, err = self.mubtool(work, *args)
        self.assertEqual(rc, 1, err.decode("gbk", "replace"))
        records = {r["label"]: r for r in map(json.loads, out.decode("utf-8").splitlines()[:-1])}
        rows = [
            # label, reason, message (start), the system's cause after the
            # address: Winsock's text of WSAECONNREFUSED; for a connection
            # ended with the rest of a frame unread, which the server's
            # system resets, WSAECONNRESET on Windows, an end of the
            # connection as Wine's sockets report it
            ("refused", "port_error", "通讯连接超时！！！", " 错误ID：10061 .*"),
            ("closed", "link_lost", "设备被拔出或其他错误！！！",
             "(: connection closed by the server| 错误ID：10054 .*)"),
        ]
        harness.check_server_faults(self, records, addresses, rows)
        self.assertEqual([records["closed"]["model"], servers["closed"].relayed], [MODEL, 600])
        self.assertTrue(0 < records["closed"]["blocks"] < 24, records["closed"])
        self.assertIsNone(station.received())

    def test_a_machine_of_another_model_is_refused(self):
        work = self.work()
        station = self.station(work, "COM", machine=dict(MACHINE, model="VQ-OTHER"),
                               port=MACHINE_PORT)
        rc, out, err = self.mubtool(work, "upgrade", "firmware.mub", "--port", str(MACHINE_PORT))
        self.assertEqual(rc, 1, err.decode("gbk", "replace"))
        self.assertTrue(out.decode("gbk").endswith(": 型号不匹配！请选择正确的文件。\n"), out)
        self.assertIsNone(station.summary())

    def test_ctrl_c_stops_the_transfer(self):
        # Wine hands SIGINT to the console's control handlers as Ctrl+C.
        big = bytes(random.Random(12).randrange(256) for _ in range(40000))
        work = self.work_folder(exe="mubtool.exe", files=[
            ("big.mub", harness.package_file(MODEL, HARDWARE, "1.01", big))])
        station = self.station(work, "COM", machine=dict(MACHINE, abandon_after_ms=300),
                               port=MACHINE_PORT)
        p = subprocess.Popen([str(harness.WINE_RUN), str(work / "mubtool.exe"), "upgrade",
                              "big.mub", "--port", str(MACHINE_PORT), "--json"],
                             cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for raw in p.stderr:
            # A progress line: its local time stamp, then the machine's line.
            stamp, line = raw.decode("gbk").split(" ", 1)
            self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
            if line.startswith("COM%d: 10%% " % MACHINE_PORT):
                break
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, err.decode("gbk", "replace"))
        r = json.loads(out.decode("utf-8").splitlines()[0])
        self.assertEqual([r["result"], r["reason"], r["message"]],
                         ["stopped", "stopped", "升级被停止！"])
        self.assertTrue(0 < r["blocks"] < r["totalBlocks"], r)
        self.assertIsNone(station.received())
        # Nothing more went to the machine after the stop: it gave the
        # update up unfinished.
        harness._wait_for_paths([work / station.SUMMARY], 10)
        self.assertEqual(station.summary()["result"], "abandoned")

    def test_a_stop_on_a_noisy_line_counts_the_block_the_machine_acknowledged(self):
        # At 9600 baud a block frame takes 139 ms to reach the machine, and a
        # byte that means nothing comes every 2 ms: the stop, which comes
        # while a frame is on its way, waits past them for the machine's
        # answer, so that the record counts the blocks the machine kept.
        work = self.work()
        station = self.station(work, "COM", port=MACHINE_PORT, machine=dict(
            MACHINE, baud=9600, abandon_after_ms=300, stray_byte="0x3F", noise_every_us=2000))
        p = subprocess.Popen([str(harness.WINE_RUN), str(work / "mubtool.exe"), "upgrade",
                              "firmware.mub", "--port", str(MACHINE_PORT), "--baud", "9600",
                              "--json"],
                             cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for raw in p.stderr:
            if raw.decode("gbk").split(" ", 1)[1].startswith("COM%d: 20%% " % MACHINE_PORT):
                break
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, err.decode("gbk", "replace"))
        r = json.loads(out.decode("utf-8").splitlines()[0])
        self.assertEqual([r["result"], r["reason"]], ["stopped", "stopped"], r)
        harness._wait_for_paths([work / station.SUMMARY], 10)
        s = station.summary()
        self.assertEqual(s["result"], "abandoned")
        self.assertEqual(r["blocks"], s["blocks"], (r, s))


if __name__ == "__main__":
    harness.main()

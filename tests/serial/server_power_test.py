#!/usr/bin/python3
"""A network serial server that loses its power says nothing: no end of the
connection, no reset, its packets simply stop. Both network lines must give
it up within seconds, not within the systems' defaults (two hours of quiet
before the first keepalive probe; a quarter of an hour of retransmissions).

Run in a network namespace of its own (ctest: unshare --net), as root:

    unshare --net server_power_test.py LINE_WATCH

The servers listen here on 10.217.0.1; the lines (line_watch, one a row)
run in a second namespace at the other end of a veth pair. The power cut
is a blackhole route here for the lines' address: what they send still
arrives, nothing comes back. Each line, quiet or sending a byte every
100 ms, must report "Connection timed out"; the bound of the wait only
ends a failing row.
"""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import rfc2217_faults  # noqa: E402

SERVERS, LINES = "10.217.0.1", "10.217.0.2"
# Far beyond the 10 s the lines take, far below the systems' defaults.
BOUND_S = 40
WATCH = None


def run(*args):
    subprocess.run(args, check=True)


class Namespace:
    """A second network namespace, held by a sleeping process, joined to
    this one by a veth pair."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "600"])
        net = "/proc/%d/ns/net" % self.holder.pid
        deadline = time.monotonic() + 5
        while os.readlink(net) == os.readlink("/proc/self/ns/net"):
            if time.monotonic() > deadline:
                raise RuntimeError("no second namespace")
            time.sleep(0.01)
        self.enter = ["nsenter", "--net=" + net]
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "servers", "type", "veth", "peer", "name", "lines", "netns",
            str(self.holder.pid))
        run("ip", "addr", "add", SERVERS + "/24", "dev", "servers")
        run("ip", "link", "set", "servers", "up")
        for command in (["ip", "addr", "add", LINES + "/24", "dev", "lines"],
                        ["ip", "link", "set", "lines", "up"], ["ip", "link", "set", "lo", "up"]):
            run(*self.enter, *command)

    def stop(self):
        self.holder.kill()
        self.holder.wait()


class RawServer:
    """A raw network serial server that takes whatever comes."""

    def __init__(self):
        self.listening = socket.create_server((SERVERS, 0))
        self.port = self.listening.getsockname()[1]
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listening.accept()
            except OSError:
                return
            self.held.append(connection)
            threading.Thread(target=self.drain, args=(connection,), daemon=True).start()

    @staticmethod
    def drain(connection):
        with connection:
            while connection.recv(4096):
                pass


class ServerPowerLoss(unittest.TestCase):
    def test_each_line_gives_up_a_server_gone_without_a_word(self):
        ns = Namespace()
        self.addCleanup(ns.stop)
        raw = RawServer()
        self.addCleanup(raw.listening.close)
        rows, watches = [], []
        for kind in ("--tcp", "--rfc2217"):
            for every in ("0", "100"):
                if kind == "--tcp":
                    port = raw.port
                else:
                    # One connection at a time: a server a line, each in
                    # front of a pseudo-terminal of its own.
                    machine, line = os.openpty()
                    self.addCleanup(os.close, machine)
                    self.addCleanup(os.close, line)
                    telnet = rfc2217_faults.FaultServer("fine", os.ttyname(line), host=SERVERS)
                    port = telnet.start().port
                    self.addCleanup(telnet.stop)
                p = subprocess.Popen([*ns.enter, WATCH, kind, "%s:%d" % (SERVERS, port),
                                      "--send-every-ms", every], stdout=subprocess.PIPE, text=True)
                self.addCleanup(p.stdout.close)
                self.addCleanup(p.wait)
                self.addCleanup(p.kill)
                self.assertEqual(p.stdout.readline().strip(), "open", (kind, every))
                rows.append((kind, port, every))
                watches.append(p)
        # The power cut: nothing comes back to the lines any more.
        run("ip", "route", "add", "blackhole", LINES + "/32")
        heard = {}

        def wait(p, row):
            heard[row] = p.stdout.readline().strip()

        threads = [threading.Thread(target=wait, args=(p, row), daemon=True)
                   for p, row in zip(watches, rows)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + BOUND_S
        for t in threads:
            t.join(max(0, deadline - time.monotonic()))
        for kind, port, every in rows:
            with self.subTest(kind=kind, sending=every != "0"):
                self.assertEqual(heard.get((kind, port, every)),
                                 "lost: %s:%d: Connection timed out" % (SERVERS, port))


if __name__ == "__main__":
    WATCH = sys.argv.pop(1)
    unittest.main()

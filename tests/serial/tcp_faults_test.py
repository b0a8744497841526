#!/usr/bin/python3
"""tests/e2e/tcp_faults.py, the failing network serial server of the
end-to-end tests, against real sockets on the loopback and a real
pseudo-terminal pair standing in for the machine's line: each mode does to
a client what the tests of the line over TCP take it to do."""

import os
import socket
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import tcp_faults  # noqa: E402

# Bounds a failing case only.
DEADLINE_S = 5.0


def connect(port):
    client = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE_S)
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def read_exactly(fd, count):
    data = b""
    while len(data) < count:
        chunk = os.read(fd, count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def receive_exactly(client, count):
    data = b""
    while len(data) < count:
        chunk = client.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class TcpFaults(unittest.TestCase):
    def test_refused_port_has_nothing_listening(self):
        port = tcp_faults.FaultServer("refuse").start().port
        with self.assertRaises(ConnectionRefusedError):
            connect(port)

    def test_close_after_passes_on_the_count_and_ends_the_connection(self):
        # The client's eight bytes in two writes, the machine answering in
        # between; then the connection ends, and the next one is served
        # the same way.
        for relay in (True, False):
            with self.subTest(relay=relay):
                machine, line = os.openpty()
                try:
                    path = os.ttyname(line) if relay else None
                    with tcp_faults.FaultServer("close-after", 8, relay=path) as server:
                        for _ in range(2):
                            with connect(server.port) as client:
                                client.sendall(b"abc")
                                if relay:
                                    self.assertEqual(read_exactly(machine, 3), b"abc")
                                    os.write(machine, b"ACK")
                                    self.assertEqual(receive_exactly(client, 3), b"ACK")
                                client.sendall(b"defgh")
                                if relay:
                                    self.assertEqual(read_exactly(machine, 5), b"defgh")
                                self.assertEqual(client.recv(1), b"")
                        self.assertEqual(server.relayed, 16)
                finally:
                    os.close(machine)
                    os.close(line)

    def test_stall_takes_the_connection_and_never_answers(self):
        with tcp_faults.FaultServer("stall") as server:
            with connect(server.port) as client:
                client.sendall(b"x" * 1000)
                client.settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    client.recv(1)
                server.stop()
                client.settimeout(DEADLINE_S)
                # Once stopped, the server lets the connection go.
                try:
                    self.assertEqual(client.recv(1), b"")
                except ConnectionResetError:
                    pass

    def test_command_line_prints_the_port_it_serves(self):
        script = HERE.parent / "e2e" / "tcp_faults.py"
        refused = subprocess.run([sys.executable, str(script), "refuse"], capture_output=True,
                                 text=True, timeout=DEADLINE_S)
        self.assertEqual(refused.returncode, 0)
        with self.assertRaises(ConnectionRefusedError):
            connect(int(refused.stdout))

        stalling = subprocess.Popen([sys.executable, str(script), "stall"],
                                    stdout=subprocess.PIPE, text=True)
        try:
            with connect(int(stalling.stdout.readline())) as client:
                client.settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    client.recv(1)
        finally:
            stalling.terminate()
            stalling.wait(DEADLINE_S)
            stalling.stdout.close()

    def test_arguments_that_make_no_server_are_refused(self):
        for args in [("relay",), ("close-after",), ("stall", 3), ("refuse", None, "/dev/null")]:
            with self.subTest(args=args):
                with self.assertRaises(ValueError):
                    tcp_faults.FaultServer(*args)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""tests/e2e/rfc2217_faults.py, the RFC 2217 server of the tests' own,
against a client that is none of the tool's: pyserial's rfc2217:// (Debian's
python3-serial), over real sockets on the loopback, with a real
pseudo-terminal pair standing in for the machine's line. Each mode does to
a client what the tests of the RFC 2217 line take it to do."""

import os
import socket
import sys
import termios
import time
import unittest
from pathlib import Path

import serial

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import rfc2217_faults  # noqa: E402

# Bounds a failing case only.
DEADLINE_S = 5.0


def read_exactly(fd, count):
    data = b""
    deadline = time.monotonic() + DEADLINE_S
    while len(data) < count and time.monotonic() < deadline:
        try:
            data += os.read(fd, count - len(data))
        except BlockingIOError:
            time.sleep(0.01)
    return data


class Rfc2217Faults(unittest.TestCase):
    def setUp(self):
        self.machine, line = os.openpty()
        self.addCleanup(os.close, self.machine)
        self.addCleanup(os.close, line)
        os.set_blocking(self.machine, False)
        self.line = os.ttyname(line)

    def server(self, mode, **options):
        server = rfc2217_faults.FaultServer(mode, self.line, **options).start()
        self.addCleanup(server.stop)
        return server

    def client(self, server, rate, negotiation_s=2):
        return serial.serial_for_url("rfc2217://127.0.0.1:%d?timeout=%s" % (server.port, negotiation_s),
                                     baudrate=rate, timeout=DEADLINE_S)

    def test_a_fine_server_sets_the_tty_relays_both_ways_and_purges(self):
        server = self.server("fine")
        for rate in (9600, 115200):
            with self.subTest(rate=rate):
                with self.client(server, rate) as client:
                    # Read where the server holds the line.
                    fd = os.open(self.line, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    speed = termios.tcgetattr(fd)[5]
                    os.close(fd)
                    self.assertEqual(speed, getattr(termios, "B%d" % rate))
                    client.write(b"\xff\x01\xff")
                    self.assertEqual(read_exactly(self.machine, 3), b"\xff\x01\xff")
                    os.write(self.machine, b"\x06\xff\xff")
                    self.assertEqual(client.read(3), b"\x06\xff\xff")
                    purges = server.purges
                    client.reset_input_buffer()
                    deadline = time.monotonic() + DEADLINE_S
                    while server.purges == purges and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertEqual(server.purges, purges + 1)
        self.assertEqual(server.rates[-2:], [9600, 115200])

    def test_a_server_that_does_not_set_the_rate_fails_the_clients_open(self):
        # pyserial gives up on a rate not confirmed as asked; so must the
        # tool.
        for mode in ("no-rate", "other-rate"):
            with self.subTest(mode):
                server = self.server(mode)
                with self.assertRaises((serial.SerialException, ValueError)):
                    self.client(server, 9600, negotiation_s=0.5).close()
                self.assertEqual(server.rates, [9600])

    def test_refuse_answers_the_offer_of_com_port_option_with_dont(self):
        # pyserial goes on without the option; the tool's refusal is its
        # own, so the server's side is read byte for byte.
        server = self.server("refuse")
        with socket.create_connection(("127.0.0.1", server.port), timeout=DEADLINE_S) as client:
            client.sendall(bytes([255, 251, 44]))
            heard = b""
            while bytes([255, 254, 44]) not in heard:
                chunk = client.recv(100)
                self.assertTrue(chunk, heard)
                heard += chunk
            self.assertNotIn(bytes([255, 253, 44]), heard)

    def test_line_error_tells_the_state_once_after_the_count(self):
        server = self.server("line-error", count=4, state=rfc2217_faults.FRAMING)
        with self.client(server, 115200) as client:
            client.write(b"abc")
            self.assertEqual(read_exactly(self.machine, 3), b"abc")
            os.write(self.machine, b"1")
            self.assertEqual(client.read(1), b"1")
            self.assertEqual(client._linestate, 0)
            client.write(b"d")
            self.assertEqual(read_exactly(self.machine, 1), b"d")
            os.write(self.machine, b"2")
            self.assertEqual(client.read(1), b"2")
            self.assertEqual(client._linestate, rfc2217_faults.FRAMING)

    def test_arguments_that_make_no_server_are_refused(self):
        for args, options in [(("relay",), {}), (("line-error",), {"count": 3}),
                              (("fine",), {"count": 3, "state": 8})]:
            with self.subTest(args=args, options=options):
                with self.assertRaises(ValueError):
                    rfc2217_faults.FaultServer(args[0], self.line, **options)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""An RFC 2217 server of the tests' own, for the faults that ser2net does
not make on demand. In front of a tty (a socat pair's end whose other end a
machine emulator holds) it plays the server's side of Telnet's Com Port
Control (RFC 854, 855, 2217): it agrees to BINARY, SUPPRESS-GO-AHEAD and
COM-PORT-OPTION, sets the tty's rate as the client asks, confirms each
setting, purges the tty's input on PURGE-DATA, doubles 0xFF towards the
client and undoubles it from the client; and in one way it goes wrong on
purpose, by its mode:

    fine         nothing: it serves as a server should
    refuse       refuses COM-PORT-OPTION
    no-rate      confirms every setting but the rate
    other-rate   confirms the rate as 57600, whatever was asked, and leaves
                 the tty as it was
    line-error   once COUNT bytes of the client's data have gone to the
                 tty, tells the line state STATE (NOTIFY-LINESTATE) before
                 the tty's next bytes, once a connection

It listens on 127.0.0.1 (or the address given), on a port the system
chooses, and serves the connections it accepts one after the other, opening
the tty for each.

As a module (Debian's /usr/bin/python3, standard library only)::

    with rfc2217_faults.FaultServer("line-error", relay=path, count=600,
                                    state=rfc2217_faults.FRAMING) as server:
        ...  # connect to 127.0.0.1:server.port
        server.rates   # the rates the clients asked for, in order
"""

import os
import select
import socket
import termios
import threading
import tty

MODES = ("fine", "refuse", "no-rate", "other-rate", "line-error")
# The line state's error bits (the serial chip's line status register).
OVERRUN, PARITY, FRAMING, BREAK = 0x02, 0x04, 0x08, 0x10
OTHER_RATE = 57600

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, SGA, COM_PORT_OPTION = 0, 3, 44
SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL = 1, 2, 3, 4, 5
NOTIFY_LINESTATE, SET_LINESTATE_MASK, PURGE_DATA = 6, 10, 12
SERVER = 100
# How long the server's waits last before it looks whether it is to stop.
POLL_S = 0.05


def doubled(data):
    return data.replace(b"\xff", b"\xff\xff")


def sub(command, value):
    return bytes([IAC, SB, COM_PORT_OPTION, command]) + doubled(value) + bytes([IAC, SE])


class FaultServer:
    """One server of the given mode in front of the tty relay; start()
    listens, stop() ends the connections and the server."""

    def __init__(self, mode, relay, count=None, state=None, host="127.0.0.1"):
        if mode not in MODES:
            raise ValueError("mode is one of %s" % ", ".join(MODES))
        if (mode == "line-error") != (count is not None and state is not None):
            raise ValueError("line-error, and line-error alone, takes a count and a state")
        self.mode, self.relay, self.count, self.state = mode, relay, count, state
        self.host = host
        self.port = None
        self.rates = []
        self.purges = 0
        self._stop = threading.Event()
        self._listening = None
        self._thread = None

    def start(self):
        listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listening.bind((self.host, 0))
        listening.listen(4)
        self.port = listening.getsockname()[1]
        self._listening = listening
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        if self._listening is not None:
            self._listening.close()
        self._listening, self._thread = None, None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self._listening], [], [], POLL_S)[0]:
                continue
            connection, _ = self._listening.accept()
            # A server sends what the line brings at once.
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            line = os.open(self.relay, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(line)
            try:
                with connection:
                    _Session(self, connection, line).run()
            finally:
                os.close(line)


class _Session:
    """One connection: the client's bytes parsed as Telnet, the tty's bytes
    sent on."""

    def __init__(self, server, connection, line):
        self.server, self.connection, self.line = server, connection, line
        self.parse = "data"
        self.verb = 0
        self.sub = bytearray()
        self.relayed = 0
        self.told = False

    def send(self, data):
        self.connection.sendall(data)

    def run(self):
        s = self.server
        offers = [(WILL, BINARY), (DO, BINARY), (WILL, SGA), (DO, SGA)]
        if s.mode != "refuse":
            offers.append((DO, COM_PORT_OPTION))
        self.send(b"".join(bytes([IAC, verb, option]) for verb, option in offers))
        ends = [self.connection, self.line]
        while not s._stop.is_set():
            ready = select.select(ends, [], [], POLL_S)[0]
            # A client or a tty that has gone (a reset, the pair's other end
            # closed: EIO) ends the connection.
            try:
                if self.connection in ready:
                    data = self.connection.recv(4096)
                    if not data:
                        return
                    self.take(data)
                if self.line in ready:
                    data = os.read(self.line, 4096)
                    if not data:
                        return
                    if s.mode == "line-error" and not self.told and self.relayed >= s.count:
                        self.told = True
                        self.send(sub(SERVER + NOTIFY_LINESTATE, bytes([s.state])))
                    self.send(doubled(data))
            except OSError:
                return

    def take(self, data):
        out = bytearray()
        for b in data:
            if self.parse == "data":
                if b == IAC:
                    self.parse = "command"
                else:
                    out.append(b)
            elif self.parse == "command":
                self.parse = "data"
                if b == IAC:
                    out.append(b)
                elif b in (WILL, WONT, DO, DONT):
                    self.verb, self.parse = b, "option"
                elif b == SB:
                    self.sub, self.parse = bytearray(), "sub"
            elif self.parse == "option":
                self.parse = "data"
                if self.verb == WILL and b == COM_PORT_OPTION and self.server.mode == "refuse":
                    self.send(bytes([IAC, DONT, COM_PORT_OPTION]))
            elif self.parse == "sub":
                if b == IAC:
                    self.parse = "sub-command"
                else:
                    self.sub.append(b)
            elif self.parse == "sub-command":
                if b == IAC:
                    self.sub.append(b)
                    self.parse = "sub"
                else:
                    self.parse = "data"
                    if b == SE:
                        self.subnegotiation(bytes(self.sub))
        if out:
            os.write(self.line, bytes(out))
            self.relayed += len(out)

    def subnegotiation(self, sub_):
        s = self.server
        if len(sub_) < 2 or sub_[0] != COM_PORT_OPTION:
            return
        command, value = sub_[1], sub_[2:]
        if command == SET_BAUDRATE and len(value) == 4:
            rate = int.from_bytes(value, "big")
            s.rates.append(rate)
            if s.mode == "no-rate":
                return
            if s.mode == "other-rate":
                value = OTHER_RATE.to_bytes(4, "big")
            else:
                self.set_rate(rate)
        elif command == PURGE_DATA and value in (b"\x01", b"\x03"):
            termios.tcflush(self.line, termios.TCIFLUSH)
            s.purges += 1
        elif command not in (SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL,
                             SET_LINESTATE_MASK, PURGE_DATA):
            return
        self.send(sub(SERVER + command, value))

    def set_rate(self, rate):
        speed = getattr(termios, "B%d" % rate, None)
        if speed is None:
            return
        attributes = termios.tcgetattr(self.line)
        attributes[4] = attributes[5] = speed
        termios.tcsetattr(self.line, termios.TCSANOW, attributes)

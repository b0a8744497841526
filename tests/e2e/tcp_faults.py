#!/usr/bin/python3
"""A network serial server that fails on purpose, for the tests of the serial
line over TCP. It listens on 127.0.0.1, on a port the system chooses, and
treats each connection it accepts, one after the other, in one way:

    refuse            nothing listens: the port was taken a moment and given
                      back, so that a connect to it is refused
    close-after N     passes the client's bytes on to a tty (--relay PATH,
                      e.g. a socat pair's end whose other end a machine
                      emulator holds) and the tty's bytes back, and ends the
                      connection once N bytes of the client's have gone
                      through; without --relay, it takes N bytes in and ends
                      the connection
    stall             accepts and then never reads or answers
    hold MS           passes the client's bytes on to the tty (--relay PATH)
                      at once, and holds the tty's bytes MS milliseconds
                      from the first of them before it sends all that came
                      meanwhile in one write, as a device server's packing
                      or force-transmit time does; MS may be a range LO-HI,
                      each hold then drawn from it (the same draws in every
                      run); 0 relays as the bytes come

Every connection is served with Nagle's rule off (TCP_NODELAY), as a
server should; --nagle (hold only) keeps it, as a relay such as socat
without nodelay does: a small write then waits for the client's
acknowledgement of the one before.

Usage: tcp_faults.py MODE [N] [--relay PATH] [--nagle], N being the count
of close-after or the milliseconds of hold. Prints the port number on a
line of its own, then serves until it is ended (refuse ends at once).

As a module (Debian's /usr/bin/python3, standard library only)::

    with tcp_faults.FaultServer("close-after", 100, relay=path) as server:
        ...  # connect to 127.0.0.1:server.port
        server.relayed  # the client's bytes that have gone through so far
    with tcp_faults.FaultServer("hold", "22-35", relay=path, nagle=True) as server:
        ...
"""

import argparse
import os
import random
import select
import socket
import sys
import threading
import time
import tty

MODES = ("refuse", "close-after", "stall", "hold")
# How long the server's waits last before it looks whether it is to stop.
POLL_S = 0.05


def hold_range(value):
    """The (low, high) milliseconds of a hold given as MS or LO-HI."""
    low, _, high = str(value).partition("-")
    low, high = int(low), int(high or low)
    if not 0 <= low <= high:
        raise ValueError("a hold is MS or LO-HI milliseconds, LO <= HI, not %s" % value)
    return low, high


class FaultServer:
    """One server of the given mode; start() listens (or, for refuse, finds
    the free port), stop() ends the connections and the server."""

    def __init__(self, mode, count=None, relay=None, nagle=False):
        if mode not in MODES:
            raise ValueError("mode is one of %s" % ", ".join(MODES))
        if (mode in ("close-after", "hold")) != (count is not None):
            raise ValueError("close-after and hold, and they alone, take a number")
        if relay is not None and mode not in ("close-after", "hold"):
            raise ValueError("only close-after and hold relay")
        if mode == "hold" and relay is None:
            raise ValueError("hold relays to a tty")
        if nagle and mode != "hold":
            raise ValueError("only hold keeps Nagle's rule")
        self.mode, self.count, self.relay, self.nagle = mode, count, relay, nagle
        self._holds = hold_range(count) if mode == "hold" else None
        self._draw = random.Random(0)
        self.port = None
        self.relayed = 0
        self._stop = threading.Event()
        self._listening = None
        self._tty = None
        self._held = []
        self._thread = None

    def start(self):
        listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listening.bind(("127.0.0.1", 0))
        self.port = listening.getsockname()[1]
        if self.mode == "refuse":
            listening.close()
            return self
        listening.listen(4)
        self._listening = listening
        if self.relay is not None:
            self._tty = os.open(self.relay, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self._tty)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        for s in self._held + [self._listening]:
            if s is not None:
                s.close()
        if self._tty is not None:
            os.close(self._tty)
        self._held, self._listening, self._tty, self._thread = [], None, None, None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self):
        while not self._stop.is_set():
            if not select.select([self._listening], [], [], POLL_S)[0]:
                continue
            connection, _ = self._listening.accept()
            # A good server sends what the line brings at once. Under
            # Nagle's rule (--nagle) the rest of each answer waits for the
            # acknowledgement of its first bytes, which the Windows build
            # cannot hurry.
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0 if self.nagle else 1)
            if self.mode == "stall":
                self._held.append(connection)
                continue
            with connection:
                if self.mode == "hold":
                    self._hold(connection)
                else:
                    self._pass_on(connection)

    def _hold(self, connection):
        """hold: the client's bytes to the tty at once; the tty's held from
        the first one on, then sent in one write, until either side ends."""
        held, due = b"", None
        while not self._stop.is_set():
            wait = POLL_S if due is None else max(0.0, min(POLL_S, due - time.monotonic()))
            ready = select.select([connection, self._tty], [], [], wait)[0]
            try:
                if connection in ready:
                    data = connection.recv(4096)
                    if not data:
                        return
                    os.write(self._tty, data)
                    self.relayed += len(data)
                if self._tty in ready:
                    data = os.read(self._tty, 4096)
                    if not data:
                        return
                    if due is None:
                        due = time.monotonic() + self._draw.uniform(*self._holds) / 1000
                    held += data
                if due is not None and time.monotonic() >= due:
                    connection.sendall(held)
                    held, due = b"", None
            except OSError:
                return

    def _pass_on(self, connection):
        """close-after: up to count bytes of the client's to the tty (or
        nowhere), the tty's to the client, until the count is reached or
        either side ends."""
        taken = 0
        ends = [connection] + ([self._tty] if self._tty is not None else [])
        while taken < self.count and not self._stop.is_set():
            ready = select.select(ends, [], [], POLL_S)[0]
            # A client or a tty that has gone (a reset, a pair's other end
            # closed: EIO) ends the connection as an end of input does.
            try:
                if connection in ready:
                    data = connection.recv(min(4096, self.count - taken))
                    if not data:
                        return
                    if self._tty is not None:
                        os.write(self._tty, data)
                    taken += len(data)
                    self.relayed += len(data)
                if self._tty in ready:
                    data = os.read(self._tty, 4096)
                    if not data:
                        return
                    connection.sendall(data)
            except OSError:
                return


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=MODES)
    parser.add_argument("count", nargs="?")
    parser.add_argument("--relay", metavar="PATH")
    parser.add_argument("--nagle", action="store_true")
    args = parser.parse_args(argv)
    try:
        count = args.count
        if args.mode == "close-after" and count is not None:
            count = int(count)
        server = FaultServer(args.mode, count, args.relay, args.nagle).start()
    except (ValueError, OSError) as e:
        parser.error(str(e))
    print(server.port, flush=True)
    if args.mode == "refuse":
        return 0
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

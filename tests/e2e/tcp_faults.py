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

Usage: tcp_faults.py MODE [N] [--relay PATH]. Prints the port number on a
line of its own, then serves until it is ended (refuse ends at once).

As a module (Debian's /usr/bin/python3, standard library only)::

    with tcp_faults.FaultServer("close-after", 100, relay=path) as server:
        ...  # connect to 127.0.0.1:server.port
        server.relayed  # the client's bytes that have gone through so far
"""

import argparse
import os
import select
import socket
import sys
import threading
import tty

MODES = ("refuse", "close-after", "stall")
# How long the server's waits last before it looks whether it is to stop.
POLL_S = 0.05


class FaultServer:
    """One server of the given mode; start() listens (or, for refuse, finds
    the free port), stop() ends the connections and the server."""

    def __init__(self, mode, count=None, relay=None):
        if mode not in MODES:
            raise ValueError("mode is one of %s" % ", ".join(MODES))
        if (mode == "close-after") != (count is not None):
            raise ValueError("close-after, and close-after alone, takes a count")
        if relay is not None and mode != "close-after":
            raise ValueError("only close-after relays")
        self.mode, self.count, self.relay = mode, count, relay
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
            # A real server sends what the line brings at once. Under
            # Nagle's rule the rest of each answer waits for the
            # acknowledgement of its first bytes, which the Windows build
            # cannot hurry: the tool would read each answer a query late.
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.mode == "stall":
                self._held.append(connection)
                continue
            with connection:
                self._pass_on(connection)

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
    parser.add_argument("count", nargs="?", type=int)
    parser.add_argument("--relay", metavar="PATH")
    args = parser.parse_args(argv)
    try:
        server = FaultServer(args.mode, args.count, args.relay).start()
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

#!/usr/bin/python3
"""Linux-side peer of the serial-port tests.

Holds the far ends of the pseudo-terminal pairs whose near ends are COM ports
in the Wine prefix, and does what the test program asks over a loopback TCP
connection, one command a line, one answer a line ("ok ..." or "error ...").

    write NAME SEED COUNT CHUNK GAP_MS  COUNT bytes of the test stream SEED,
                                        CHUNK bytes a write, GAP_MS between
    read NAME COUNT TIMEOUT_MS          up to COUNT collected bytes, as hex,
                                        once COUNT are there or at the time-out
    mode NAME collect|echo|hold         keep what arrives / send it straight
                                        back / stop reading the end at all
    count NAME                          how many bytes were read from the end
    clear NAME                          forget what was collected
    quit                                end the peer

Usage: serial_peer.py PORT_FILE NAME=PATH...  (writes its TCP port number to
PORT_FILE once it listens).
"""

import os
import select
import socket
import sys
import threading
import time
import tty


def test_stream(seed, count):
    """The byte stream both sides generate: a linear congruential sequence,
    so that a lost, doubled or reordered byte shows as a mismatch."""
    out = bytearray(count)
    x = seed & 0x7FFFFFFF
    for i in range(count):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


class End:
    """The Linux end of one pair, read all the time by its own thread.

    What is echoed goes back from a second thread: socat moves both
    directions of a pair in one process, and a peer that stopped reading
    while it wrote could leave socat blocked on a write to this end."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.collected = bytearray()
        self.echo = bytearray()
        self.mode = "collect"
        self.total_read = 0
        self.cond = threading.Condition()
        self.write_lock = threading.Lock()
        threading.Thread(target=self._reader, daemon=True).start()
        threading.Thread(target=self._echoer, daemon=True).start()

    def _reader(self):
        while True:
            with self.cond:
                mode = self.mode
            if mode == "hold":
                time.sleep(0.01)
                continue
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                time.sleep(0.01)
                continue
            # The mode of the moment the bytes came, not of before the wait.
            with self.cond:
                self.total_read += len(data)
                if self.mode == "echo":
                    self.echo += data
                else:
                    self.collected += data
                self.cond.notify_all()

    def _echoer(self):
        while True:
            with self.cond:
                while not self.echo:
                    self.cond.wait()
                data = bytes(self.echo)
                self.echo.clear()
            self.write_all(data)

    def write_all(self, data):
        with self.write_lock:
            view = memoryview(data)
            while view:
                n = os.write(self.fd, view)
                view = view[n:]

    def take(self, count, timeout_s):
        deadline = time.monotonic() + timeout_s
        with self.cond:
            while len(self.collected) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            data = bytes(self.collected[:count])
            del self.collected[:count]
            return data


def serve(conn, ends):
    reader = conn.makefile("r", encoding="ascii", newline="\n")
    for line in reader:
        words = line.split()
        if not words:
            continue
        try:
            answer = command(words, ends)
        except (KeyError, ValueError, IndexError, OSError) as e:
            answer = "error %s" % e
        if answer is None:
            conn.sendall(b"ok\n")
            return False
        conn.sendall((answer + "\n").encode("ascii"))
    return True


def command(words, ends):
    verb = words[0]
    if verb == "quit":
        return None
    end = ends[words[1]]
    if verb == "write":
        seed, count, chunk, gap_ms = (int(w) for w in words[2:6])
        data = test_stream(seed, count)
        for i in range(0, count, max(chunk, 1)):
            end.write_all(data[i:i + max(chunk, 1)])
            if gap_ms > 0:
                time.sleep(gap_ms / 1000.0)
        return "ok"
    if verb == "read":
        count, timeout_ms = int(words[2]), int(words[3])
        return "ok " + end.take(count, timeout_ms / 1000.0).hex()
    if verb == "mode":
        if words[2] not in ("collect", "echo", "hold"):
            raise ValueError("mode " + words[2])
        with end.cond:
            end.mode = words[2]
        return "ok"
    if verb == "count":
        with end.cond:
            return "ok %d" % end.total_read
    if verb == "clear":
        with end.cond:
            end.collected.clear()
        return "ok"
    raise ValueError("unknown command " + verb)


def main():
    port_file = sys.argv[1]
    ends = {}
    for arg in sys.argv[2:]:
        name, path = arg.split("=", 1)
        ends[name] = End(path)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = server.accept()
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if not serve(conn, ends):
                return


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""What a purge costs per frame over the loopback: purge_bench through
ser2net (--rfc2217: PURGE-DATA to the server and the drop of what came
before its confirmation) and through a socat server (--tcp: the drop of
what the connection holds), each in front of a pseudo-terminal pair whose
other end answers each frame.

    bench/purge_bench.py --bin-dir build/bench/bin [--frames 2000] [--rounds 5]
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="purge-bench-"))
    pair = harness.SerialPair(folder, "line")
    try:
        for kind in ("rfc2217", "tcp"):
            server = (harness.Ser2net(folder, "ser2net", [pair.host]) if kind == "rfc2217"
                      else harness.TcpServer(folder, "socat", pair.host))
            try:
                subprocess.run([str(Path(a.bin_dir) / "purge_bench"), "--" + kind,
                                server.address, "--machine", str(pair.machine), "--frames",
                                str(a.frames), "--rounds", str(a.rounds)], check=True)
            finally:
                server.stop()
    finally:
        pair.stop()


if __name__ == "__main__":
    main()

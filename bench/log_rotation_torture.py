#!/usr/bin/env python3
"""The long rotation torture of log file monitoring: a writer appends numbered lines at a steady
rate and rotates its log every few seconds, by rename (numbered old files), copy-and-truncate and
replacement in turn, while the agent reads the rotation set through a logrt[] active check and
sends every line to the fake active server. Reports lines written, received, lost and duplicated.

usage: log_rotation_torture.py [--agent PATH] [--rate LINES_PER_S] [--period S] [--rotations N]

The writer rotates between two of its own lines, so no line ever sits only in a file the agent
cannot read (the copy of copy-and-truncate is taken before the truncation, with nothing written
in between). An item sends at most 1,000 lines per second (maxlines 1000 per second of its
period), so the writer stays below that: the defaults (950 lines/s, 11 s, 100 rotations) write
about 1,045,000 lines in 18 minutes.
"""
import argparse
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from conftest import Agent  # noqa: E402
from test_active import FakeServer, Run  # noqa: E402
from test_logfiles import RotatingWriter, key, log_check  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", default=str(REPO / "build" / "linux" / "yelvan_vadido"))
    p.add_argument("--rate", type=int, default=950)
    p.add_argument("--period", type=float, default=11.0)
    p.add_argument("--rotations", type=int, default=100)
    args = p.parse_args()

    agent = Agent("windows" if args.agent.endswith(".exe") else "linux", Path(args.agent))
    with tempfile.TemporaryDirectory(prefix="yvn_torture_") as tmp:
        d = Path(tmp)
        (d / "app.log").touch()
        k = key("logrt", agent.native_path(d) + ("\\" if agent.is_windows else "/")
                + "app\\.log(\\.[0-9]+)?$", "", "", "1000")
        server = FakeServer(d, "s", [log_check(k)])
        run = Run(agent, d, [server], BufferSend=1, BufferSize=20000, RefreshActiveChecks=60,
                  MaxLinesPerSecond=1000)
        try:
            time.sleep(3)
            writer = RotatingWriter(d, rate=args.rate, period=args.period,
                                    rotations=args.rotations)
            started = time.monotonic()
            writer.start()
            writer.join()
            if writer.error:
                raise writer.error
            elapsed = time.monotonic() - started
            deadline = time.monotonic() + 120
            received = []
            while time.monotonic() < deadline:
                received = [v["value"] for v in server.values() if v["key"] == k]
                if len(received) >= writer.written:
                    break
                time.sleep(1)
            time.sleep(3)
            received = [v["value"] for v in server.values() if v["key"] == k]
        finally:
            run.stop()
            server.stop()
    counts = Counter(received)
    expected = {"w %07d" % i for i in range(writer.written)}
    lost = len(expected - counts.keys())
    duplicated = sum(n - 1 for n in counts.values() if n > 1)
    unknown = len(counts.keys() - expected)
    print("rotations %d in %.0f s, lines written %d, received %d, lost %d, duplicated %d, "
          "unknown %d" % (args.rotations, elapsed, writer.written, len(received), lost,
                          duplicated, unknown))
    return 0 if lost == 0 and duplicated == 0 and unknown == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

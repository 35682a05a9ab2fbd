#!/usr/bin/env python3
"""CPU time of the agent while it sends a steady 1,000 log lines per second: a writer appends
numbered lines to a log at that rate, the agent reads them through a log[] active check and sends
them to the fake active server; the agent's user and system time over the measured window is
taken from /proc (Linux build).

usage: log_cpu.py [--agent PATH] [--rate LINES_PER_S] [--seconds S]
"""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from conftest import Agent  # noqa: E402
from test_active import FakeServer, Run  # noqa: E402
from test_logfiles import key, log_check  # noqa: E402


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", default=str(REPO / "build" / "linux" / "yelvan_vadido"))
    p.add_argument("--rate", type=int, default=1000)
    p.add_argument("--seconds", type=int, default=60)
    args = p.parse_args()
    agent = Agent("linux", Path(args.agent))
    with tempfile.TemporaryDirectory(prefix="yvn_logcpu_") as tmp:
        d = Path(tmp)
        log = d / "app.log"
        log.touch()
        k = key("log", str(log), "", "", "1000")
        server = FakeServer(d, "s", [log_check(k)])
        run = Run(agent, d, [server], BufferSend=1, BufferSize=4000, RefreshActiveChecks=60)
        pid = run.running.proc.pid
        written = 0
        try:
            time.sleep(2)
            with open(log, "a") as f:
                start = time.monotonic()
                cpu_start = None
                while time.monotonic() - start < args.seconds + 5:
                    due = int((time.monotonic() - start) * args.rate)
                    f.write("".join("2026-12-24 line %08d of a steady log\n" % i
                                    for i in range(written, due)))
                    f.flush()
                    written = due
                    # The first five seconds let the agent settle into the rate.
                    if cpu_start is None and time.monotonic() - start >= 5:
                        cpu_start, wall_start = cpu_seconds(pid), time.monotonic()
                    time.sleep(0.01)
            cpu = cpu_seconds(pid) - cpu_start
            wall = time.monotonic() - wall_start
            time.sleep(3)
            received = len([v for v in server.values() if v["key"] == k])
        finally:
            run.stop()
            server.stop()
    print("lines written %d, received %d; agent CPU %.2f s over %.1f s = %.2f %% of one core"
          % (written, received, cpu, wall, 100 * cpu / wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())

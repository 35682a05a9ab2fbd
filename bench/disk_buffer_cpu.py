#!/usr/bin/env python3
"""CPU time of the agent while it takes 10,000 values per second, with and without the disk
buffer: 10,000 agent.ping checks of a one-second period from the fake active server, uploads of
BufferSize values answered at once; the agent's user and system time over the measured window is
taken from /proc (Linux build). The two kinds of run alternate, so a change of the machine's load
shows in both.

usage: disk_buffer_cpu.py [--agent PATH] [--checks N] [--seconds S] [--rounds N]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from conftest import Agent  # noqa: E402
from test_active import FakeServer, Run, check  # noqa: E402


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_run(agent, checks, seconds, disk):
    with tempfile.TemporaryDirectory(prefix="yvn_dbufcpu_") as tmp:
        d = Path(tmp)
        server = FakeServer(d, "s", [check("agent.ping", 1, "ping-%d" % i) for i in range(checks)])
        params = dict(BufferSend=1, BufferSize=1000, RefreshActiveChecks=600)
        if disk:
            params["BufferFile"] = str(d / "values.buf")
        run = Run(agent, d, [server], **params)
        pid = run.running.proc.pid
        try:
            # The first seconds let the agent take the list and settle into the rate.
            time.sleep(5)
            taken_before = len(server.values())
            cpu_start, wall_start = cpu_seconds(pid), time.monotonic()
            time.sleep(seconds)
            cpu = cpu_seconds(pid) - cpu_start
            wall = time.monotonic() - wall_start
            rate = (len(server.values()) - taken_before) / wall
        finally:
            run.stop()
            server.stop()
    return 100 * cpu / wall, rate


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", default=str(REPO / "build" / "linux" / "yelvan_vadido"))
    p.add_argument("--checks", type=int, default=10000)
    p.add_argument("--seconds", type=int, default=20)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    agent = Agent("linux", Path(args.agent))
    results = {False: [], True: []}
    for _ in range(args.rounds):
        for disk in (False, True):
            core, rate = one_run(agent, args.checks, args.seconds, disk)
            results[disk].append(core)
            print("%-6s %.2f %% of one core, %.0f values/s received"
                  % ("disk" if disk else "memory", core, rate), flush=True)
    memory, disk = statistics.median(results[False]), statistics.median(results[True])
    print("median: memory %.2f %%, disk %.2f %%, difference %.2f %% of one core"
          % (memory, disk, disk - memory))
    return 0


if __name__ == "__main__":
    sys.exit(main())

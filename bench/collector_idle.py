#!/usr/bin/python3
"""CPU time of the collector thread of an idle agent over a minute (Linux): starts the agent with
one listener, finds the collector's thread by the id in its start record, and reads its
utime + stime from /proc before and after. Also reports the time a clean stop takes."""
import argparse
import os
import re
import signal
import subprocess
import tempfile
import time


def thread_ticks(pid, tid):
    fields = open("/proc/%d/task/%d/stat" % (pid, tid)).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()
    work = tempfile.mkdtemp()
    log = os.path.join(work, "agent.log")
    conf = os.path.join(work, "agent.conf")
    with open(conf, "w") as f:
        f.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=29876\nHostname=bench\n"
                "StartAgents=1\nLogFile=%s\n" % log)
    agent = subprocess.Popen([args.agent, "-c", conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    tid = None
    for _ in range(100):
        time.sleep(0.1)
        match = re.search(r"^\s*(\d+):\S+ agent #0 started \[collector\]", open(log).read(), re.M)
        if match:
            tid = int(match.group(1))
            break
    time.sleep(3)  # the CPU counters are registered and active
    hz = os.sysconf("SC_CLK_TCK")
    start_ticks, start = thread_ticks(agent.pid, tid), time.monotonic()
    time.sleep(args.seconds)
    ticks, wall = thread_ticks(agent.pid, tid) - start_ticks, time.monotonic() - start
    stop_start = time.monotonic()
    agent.send_signal(signal.SIGINT)
    agent.wait()
    stop = time.monotonic() - stop_start
    print("collector thread: %d ticks (%.3f s CPU) in %.1f s: %.4f %% of a core" %
          (ticks, ticks / hz, wall, 100.0 * ticks / hz / wall))
    print("clean stop: %.3f s" % stop)


if __name__ == "__main__":
    main()

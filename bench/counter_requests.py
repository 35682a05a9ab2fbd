#!/usr/bin/python3
"""Resident memory of an agent (Linux) before and after many perf_counter requests with an
interval for distinct paths that do not exist (what a server asking for ever new counters
costs), and after as many requests for distinct paths whose instance is missing (kept for the
retry, up to the agent's limit)."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
import yvn_get  # noqa: E402  (the passive-check client of tools/)


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def ask(port, key):
    return yvn_get.query("127.0.0.1", port, key, False, 10).decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--requests", type=int, default=5000)
    parser.add_argument("--port", type=int, default=29877)
    args = parser.parse_args()
    work = tempfile.mkdtemp()
    log = os.path.join(work, "agent.log")
    conf = os.path.join(work, "agent.conf")
    with open(conf, "w") as f:
        f.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nHostname=bench\n"
                "StartAgents=1\nLogFile=%s\n" % (args.port, log))
    agent = subprocess.Popen([args.agent, "-c", conf], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            time.sleep(0.1)
            if os.path.exists(log) and "started [listener #1]" in open(log).read():
                break
        time.sleep(2)
        before = rss_kib(agent.pid)
        start = time.monotonic()
        for i in range(args.requests):
            ask(args.port, "perf_counter[\\No Such(%d)\\Counter,900]" % i)
        bad = rss_kib(agent.pid)
        seconds = time.monotonic() - start
        for i in range(args.requests):
            ask(args.port, "perf_counter[\\Processor(%d)\\%% Processor Time,900]" % (100000 + i))
        missing = rss_kib(agent.pid)
        print("resident memory: %d KiB at the start" % before)
        print("after %d requests for paths that do not exist: %d KiB (%.1f s)" %
              (args.requests, bad, seconds))
        print("after %d more for processors that do not exist: %d KiB" % (args.requests, missing))
    finally:
        agent.terminate()
        agent.wait()


if __name__ == "__main__":
    main()

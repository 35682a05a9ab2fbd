#!/usr/bin/python3
"""Load run for passive checks: the agent and the reference server under the same client load.

Starts the agent (StartAgents threads, DebugLevel 3, a log file) on a free port of 127.0.0.1,
measures its resident memory and open descriptors at idle, drives ROUNDS x REQUESTS agent.ping
requests through the epoll load client, measures again after the first round, stops the agent
with SIGINT; then does the same rounds against the reference server with as many threads.
With --idle N it then runs the same rounds again against the same agent while N connections
from the client's address stay open without a request (reopened as the agent closes them at its
Timeout). Prints one line per round and a summary. Linux only.
"""
import argparse
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_agent import IdleConnections, free_port, status_kb

REPO = Path(__file__).resolve().parents[2]


def wait_for(predicate, what, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    sys.exit("timed out waiting for " + what)


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def run_client(args, port):
    cmd = [str(args.tools / "yvn_load_client"), "--port", str(port),
           "--connections", str(args.connections), "--threads", str(args.client_threads),
           "--requests", str(args.requests)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    line = out.stdout.strip()
    if out.returncode != 0:
        sys.exit("load client failed: %s %s" % (line, out.stderr))
    return {k: v for k, v in re.findall(r"(\w+)=([\d.%]+)", line)}, line


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", type=Path, default=REPO / "build" / "linux" / "yelvan_vadido")
    p.add_argument("--tools", type=Path, required=True,
                   help="directory with yvn_load_client and yvn_ref_server")
    p.add_argument("--threads", type=int, default=3, help="StartAgents and reference threads")
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--client-threads", type=int, default=16)
    p.add_argument("--requests", type=int, default=200000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--idle", type=int, default=0,
                   help="connections held open without a request during a second agent run")
    args = p.parse_args()
    if args.idle:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = 2 * args.idle + 4 * args.connections + 256
        if soft < needed:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))

    work = Path(tempfile.mkdtemp(prefix="yvn-load-"))
    log = work / "agent.log"
    port = free_port()
    config = work / "agent.conf"
    config.write_text("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nHostname=load\n"
                      "StartAgents=%d\nDebugLevel=3\nTimeout=30\nLogFile=%s\n"
                      % (port, args.threads, log))
    agent = subprocess.Popen([str(args.agent), "-c", str(config)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    ready = "agent #%d started [listener #%d]" % (args.threads, args.threads)
    wait_for(lambda: log.exists() and ready in log.read_text(), "the agent to start")
    time.sleep(0.5)
    idle_rss, idle_fds = rss_kb(agent.pid), open_fds(agent.pid)

    agent_rates = []
    after_rss = after_fds = None
    for r in range(args.rounds):
        values, line = run_client(args, port)
        agent_rates.append(float(values["rate"]))
        print("agent     round %d: %s" % (r + 1, line))
        if r == 0:
            time.sleep(0.3)
            after_rss, after_fds = rss_kb(agent.pid), open_fds(agent.pid)
    idle_rates = []
    if args.idle:
        idle = IdleConnections(port, args.idle)
        time.sleep(1)
        for r in range(args.rounds):
            values, line = run_client(args, port)
            idle_rates.append(float(values["rate"]))
            print("agent, %d idle, round %d: %s" % (args.idle, r + 1, line))
        idle.close()
    agent.send_signal(signal.SIGINT)
    status = agent.wait(timeout=15)

    ref_port = free_port()
    ref = subprocess.Popen([str(args.tools / "yvn_ref_server"), str(ref_port), str(args.threads)],
                           stdout=subprocess.PIPE, text=True)
    ref.stdout.readline()
    ref_rates = []
    for r in range(args.rounds):
        values, line = run_client(args, ref_port)
        ref_rates.append(float(values["rate"]))
        print("reference round %d: %s" % (r + 1, line))
    ref.terminate()
    ref.wait(timeout=15)

    agent_rate, ref_rate = statistics.median(agent_rates), statistics.median(ref_rates)
    print("agent exit status after SIGINT: %d" % status)
    print("median rate: agent %.0f/s, reference %.0f/s, agent/reference %.0f%%"
          % (agent_rate, ref_rate, 100.0 * agent_rate / ref_rate))
    if idle_rates:
        idle_rate = statistics.median(idle_rates)
        print("median rate with %d idle connections: agent %.0f/s, %.0f%% of the run without them"
              % (args.idle, idle_rate, 100.0 * idle_rate / agent_rate))
    print("resident memory: idle %d kB, after %d requests %d kB (%+.1f%%)"
          % (idle_rss, args.requests, after_rss, 100.0 * (after_rss - idle_rss) / idle_rss))
    print("open descriptors: idle %d, after %d requests %d" % (idle_fds, args.requests, after_fds))
    print("agent log: %s" % log)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Pings answered while many allowed connections idle: the Linux agent or the .exe under Wine.

Starts the agent (StartAgents threads, Timeout 30, a log file) on a free port of 127.0.0.1, opens
IDLE connections that send nothing (reopened when the agent closes one), and then connects every
50 ms with agent.ping for SECONDS, timing each answer from the connect. Prints the count, the
share answered within 100 ms, the percentiles and the worst, and the agent's resident memory.
With --stalled N it also keeps N frames of 128 MiB - 1 bytes stalled (sent but for their last byte),
to show the bytes of requests not yet whole staying within the listeners' budget.
"""
import argparse
import resource
import signal
import socket
import statistics
import struct
import subprocess
import threading
import time
from pathlib import Path

from bench_agent import REPO, IdleConnections, free_port, start_agent, status_kb


def stalled_frame(port, stop):
    """A frame of 128 MiB that is sent but for its last byte, then held open."""
    size = 128 << 20
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"YVND\x01" + struct.pack("<Q", size))
        piece = b"x" * (1 << 20)
        try:
            for _ in range(size // len(piece) - 1):
                s.sendall(piece)
            s.sendall(piece[:-1])
        except OSError:
            return  # closed by the agent
        stop.wait()


def ping(port):
    begin = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"agent.ping\n")
        data = b""
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            data += chunk
    return time.monotonic() - begin, data == b"YVND\x01" + struct.pack("<Q", 1) + b"1"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", type=Path, default=REPO / "build" / "linux" / "yelvan_vadido")
    p.add_argument("--threads", type=int, default=3, help="StartAgents")
    p.add_argument("--idle", type=int, default=5000)
    p.add_argument("--no-reopen", action="store_true",
                   help="leave closed idle connections closed")
    p.add_argument("--stalled", type=int, default=0)
    p.add_argument("--seconds", type=float, default=20)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * args.idle + 512
    if soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(needed, hard), hard))

    port = free_port()
    agent, work, _ = start_agent(args.agent, {
        "Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port, "Hostname": "idle",
        "StartAgents": args.threads, "DebugLevel": 3, "Timeout": 30})
    time.sleep(0.5)
    start_rss = status_kb(agent.pid, "VmRSS")

    idle = IdleConnections(port, args.idle, not args.no_reopen)
    stop = threading.Event()
    stalled = [threading.Thread(target=stalled_frame, args=(port, stop))
               for _ in range(args.stalled)]
    for t in stalled:
        t.start()
    time.sleep(2)
    latencies = []
    failed = 0
    peak_rss = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        try:
            latency, ok = ping(port)
        except OSError:
            latency, ok = 10.0, False
        if ok:
            latencies.append(latency)
        else:
            failed += 1
        peak_rss = max(peak_rss, status_kb(agent.pid, "VmRSS"))
        time.sleep(0.05)
    stop.set()
    for t in stalled:
        t.join()
    reopened = idle.reopened
    idle.close()
    agent.send_signal(signal.SIGINT)
    try:
        status = agent.wait(timeout=30)
    except subprocess.TimeoutExpired:
        agent.kill()
        status = agent.wait()

    ms = sorted(1000 * t for t in latencies)
    fast = sum(1 for t in ms if t <= 100)
    print("%s, %d listener threads, %d idle connections (%d reopened), %d stalled frames"
          % (args.agent.name, args.threads, args.idle, reopened, args.stalled))
    if ms:
        print("pings answered: %d, failed: %d, within 100 ms: %d (%.1f%%)"
              % (len(ms), failed, fast, 100.0 * fast / len(ms)))
        print("latency ms: p50 %.1f, p90 %.1f, p99 %.1f, worst %.1f"
              % (statistics.median(ms), ms[int(0.9 * (len(ms) - 1))],
                 ms[int(0.99 * (len(ms) - 1))], ms[-1]))
    else:
        print("pings answered: 0, failed: %d" % failed)
    print("resident memory: at start %d kB, peak while polling %d kB" % (start_rss, peak_rss))
    print("agent exit status after SIGINT: %d (log and standard error in %s)" % (status, work))


if __name__ == "__main__":
    main()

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
import os
import random
import resource
import selectors
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def free_port():
    for _ in range(200):
        port = random.randrange(20000, 32768)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    sys.exit("no free port")


def rss_kb(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


class Idle:
    """`count` connections that send nothing; each one the agent closes is opened again unless
    `reopen` is false."""

    def __init__(self, port, count, reopen):
        self.port = port
        self.reopen = reopen
        self.selector = selectors.DefaultSelector()
        self.reopened = 0
        for _ in range(count):
            self.open_one()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.keep)
        self.thread.start()

    def open_one(self):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.selector.register(s, selectors.EVENT_READ)

    def keep(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.2):
                try:
                    if key.fileobj.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                if self.reopen:
                    self.reopened += 1
                    self.open_one()

    def close(self):
        self.stop.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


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

    windows = args.agent.suffix == ".exe"
    work = Path(tempfile.mkdtemp(prefix="yvn-idle-"))
    log = work / "agent.log"
    port = free_port()
    config = work / "agent.conf"

    def native(path):
        return "Z:" + str(path).replace("/", "\\") if windows else str(path)

    config.write_text("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nHostname=idle\n"
                      "StartAgents=%d\nDebugLevel=3\nTimeout=30\nLogFile=%s\n"
                      % (port, args.threads, native(log)))
    command = ([str(REPO / "tools" / "wine" / "winerun")] if windows else []) + \
        [str(args.agent), "-c", native(config)]
    agent = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                             stderr=open(work / "stderr.txt", "wb"))
    ready = "agent #%d started [listener #%d]" % (args.threads, args.threads)
    deadline = time.monotonic() + 60
    while not (log.exists() and ready in log.read_text(errors="replace")):
        if time.monotonic() > deadline or agent.poll() is not None:
            sys.exit("the agent did not start")
        time.sleep(0.05)
    time.sleep(0.5)
    start_rss = rss_kb(agent.pid)

    idle = Idle(port, args.idle, not args.no_reopen)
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
        peak_rss = max(peak_rss, rss_kb(agent.pid))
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

#!/usr/bin/python3
"""Peak memory of one large passive request: the Linux agent or the .exe under Wine.

For each kind of request and size, starts a fresh agent (one listener thread), asks agent.ping,
reads its resident memory, sends the framed request, waits for the answer and reads the peak
resident memory (VmHWM) of the process: the growth over the size of the request is the figure.
Kinds: a key of that many bytes, vfs.file.size[] with a parameter of that many bytes, and a frame
of that size sent but for its last byte (held until the agent's Timeout).
"""
import argparse
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

from bench_agent import REPO, free_port, start_agent, status_kb


def ask(port, data, timeout=120):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return reply
            reply += chunk


def frame(payload):
    return b"YVND\x01" + struct.pack("<Q", len(payload)) + payload


def measure(agent_path, kind, size):
    port = free_port()
    agent, _, _ = start_agent(agent_path, {
        "Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port, "Hostname": "large",
        "StartAgents": 1, "DebugLevel": 3, "Timeout": 5})
    try:
        ask(port, b"agent.ping\n")
        time.sleep(0.3)
        before = status_kb(agent.pid, "VmRSS")
        if kind == "key":
            reply = ask(port, frame(b"k" * size))
        elif kind == "vfs.file.size":
            reply = ask(port, frame(b"vfs.file.size[" + b"x" * (size - 15) + b"]"))
        else:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(b"YVND\x01" + struct.pack("<Q", size) + b"s" * (size - 1))
                time.sleep(1)
                reply = b"(held)"
        peak = status_kb(agent.pid, "VmHWM")
        return before, peak, reply[13:] if reply.startswith(b"YVND") else reply
    finally:
        agent.send_signal(signal.SIGINT)
        try:
            agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", type=Path, default=REPO / "build" / "linux" / "yelvan_vadido")
    p.add_argument("--sizes", default="1,16,128", help="sizes in MiB, comma-separated")
    p.add_argument("--kinds", default="key,vfs.file.size,stalled")
    args = p.parse_args()
    print("%-14s %9s %12s %12s %8s  %s" % ("request", "size MiB", "before kB", "peak kB",
                                           "growth", "answer"))
    for kind in args.kinds.split(","):
        for mib in (int(m) for m in args.sizes.split(",")):
            size = mib << 20
            before, peak, reply = measure(args.agent, kind, size)
            print("%-14s %9d %12d %12d %7.3fx  %s" % (kind, mib, before, peak,
                                                      (peak - before) * 1024.0 / size,
                                                      reply.decode(errors="replace")[:20]))


if __name__ == "__main__":
    main()

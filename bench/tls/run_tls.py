#!/usr/bin/python3
"""Load run for passive checks over TLS: plain, pre-shared key and certificates in the same run.

Starts the agent (StartAgents threads, DebugLevel 3, a log file, TLSAccept=unencrypted,psk,cert)
on a free port of 127.0.0.1 and drives it with yvn_tls_load_client, which opens a connection and
makes a full handshake for every agent.ping request, as servers do: ROUNDS rounds of each kind in
turn, then the medians. Reports the agent's resident memory at idle with TLS configured and with
no TLS setting at all, and after holding CONNECTIONS TLS connections that finished their
handshake and sent nothing (the memory a TLS connection in use holds). Linux only.
"""
import argparse
import re
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "bench" / "load"))
from run_load import free_port, rss_kb, wait_for  # noqa: E402


def make_certs(work):
    subprocess.run([sys.executable, str(REPO / "tests" / "libs" / "yvntls" / "make_certs.py"),
                    str(work)], check=True)


def start_agent(args, work, name, tls):
    port = free_port()
    log = work / (name + ".log")
    config = work / (name + ".conf")
    text = ("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nHostname=load\n"
            "StartAgents=%d\nDebugLevel=3\nTimeout=30\nLogFile=%s\n" % (port, args.threads, log))
    if tls:
        text += ("TLSAccept=unencrypted,psk,cert\nTLSPSKIdentity=load\nTLSPSKFile=%s\n"
                 "TLSCAFile=%s\nTLSCertFile=%s\nTLSKeyFile=%s\n"
                 % (work / "psk.key", work / "ca.crt", work / "server.crt", work / "server.key"))
    config.write_text(text)
    agent = subprocess.Popen([str(args.agent), "-c", str(config)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    wait_for(lambda: "started [listener #%d]" % args.threads in
             (log.read_text() if log.exists() else ""), "the agent to start")
    time.sleep(0.5)
    return agent, port


def run_client(args, work, port, kind):
    cmd = [str(args.client), "--port", str(port), "--kind", kind, "--seconds", str(args.seconds),
           "--threads", str(args.client_threads), "--psk-identity", "load",
           "--psk-file", str(work / "psk.key"), "--ca", str(work / "ca.crt"),
           "--cert", str(work / "client.crt"), "--key", str(work / "client.key")]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.seconds + 120)
    line = out.stdout.strip()
    if out.returncode != 0:
        sys.exit("load client failed: %s %s" % (line, out.stderr))
    return {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}, line


def hold_tls_connections(work, port, count):
    """`count` connections with a finished handshake (certificates) that send nothing."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(str(work / "ca.crt"))
    ctx.load_cert_chain(str(work / "client.crt"), str(work / "client.key"))
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        held.append(ctx.wrap_socket(s))
    return held


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--agent", type=Path, default=REPO / "build" / "linux" / "yelvan_vadido")
    p.add_argument("--client", type=Path,
                   default=REPO / "build" / "linux" / "bench" / "yvn_tls_load_client")
    p.add_argument("--threads", type=int, default=3, help="StartAgents")
    p.add_argument("--client-threads", type=int, default=8)
    p.add_argument("--seconds", type=int, default=5, help="seconds of one round")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--connections", type=int, default=200,
                   help="TLS connections held open for the memory figure")
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * args.connections + 256)),
                                                hard))
    work = Path(tempfile.mkdtemp(prefix="yvn-tls-load-"))
    make_certs(work)

    plain_agent, _ = start_agent(args, work, "plain-only", tls=False)
    idle_plain = rss_kb(plain_agent.pid)
    plain_agent.send_signal(2)
    plain_agent.wait(timeout=15)

    agent, port = start_agent(args, work, "tls", tls=True)
    idle_tls = rss_kb(agent.pid)
    rates = {"plain": [], "psk": [], "cert": []}
    try:
        for r in range(args.rounds):
            for kind in rates:
                figures, line = run_client(args, work, port, kind)
                rates[kind].append(figures)
                print("round %d: %s" % (r + 1, line), flush=True)
        before = rss_kb(agent.pid)
        held = hold_tls_connections(work, port, args.connections)
        time.sleep(0.5)
        holding = rss_kb(agent.pid)
        for s in held:
            s.close()
    finally:
        agent.send_signal(2)
        agent.wait(timeout=15)
    for kind, rounds in rates.items():
        print("%-5s median %.0f requests/s, p50 %.2f ms, p99 %.2f ms" % (
            kind, statistics.median(f["rate"] for f in rounds),
            statistics.median(f["p50"] for f in rounds),
            statistics.median(f["p99"] for f in rounds)))
    print("resident memory at idle: %d kB without TLS settings, %d kB with TLS configured"
          % (idle_plain, idle_tls))
    print("resident memory with %d TLS connections held after their handshake: %d kB "
          "(+%d kB, %.1f kB each)" % (args.connections, holding, holding - before,
                                      (holding - before) / args.connections))


if __name__ == "__main__":
    main()

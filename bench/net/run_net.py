#!/usr/bin/python3
"""Network checks against local servers: what the agent adds beyond the server's own answer.

Starts nginx and sshd on 127.0.0.1 with throw-away configurations (the helpers of the black-box
tests) and a passive agent, then times, ROUNDS times each (medians):
  - agent.ping through the agent: the passive request's own cost;
  - net.tcp.service[ssh] and web.page.get through the agent;
  - the same dialogues done directly by this script (connect, read, answer, close);
  - web.page.perf of a 10 MB page, which the agent reads to its end, beside the script's own
    fetch of it (a tenth of the rounds).
The agent's overhead is (item round trip) - (agent.ping round trip) - (direct dialogue).
Linux only; needs the packages of make check and root for sshd's /run/sshd.
"""
import argparse
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from conftest import ask_value, free_port  # noqa: E402
from netservers import start_nginx, start_sshd  # noqa: E402


def median_ms(fn, rounds):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        fn()
        times.append((time.perf_counter() - started) * 1000)
    return statistics.median(times)


def direct_ssh(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        banner = s.recv(2048)
        assert banner.startswith(b"SSH-")
        s.sendall(b"SSH-2.0-bench\r\n")


def direct_http(port, path="index.html"):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                  % path.encode())
        while s.recv(65536):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=str(REPO / "build" / "linux" / "yelvan_vadido"))
    parser.add_argument("--rounds", type=int, default=300)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        (tmp / "nginx").mkdir()
        (tmp / "sshd").mkdir()
        nginx, http_port = start_nginx(tmp / "nginx", {"index.html": b"x" * 1000,
                                                       "10m.bin": b"m" * (10 << 20)})
        sshd, ssh_port = start_sshd(tmp / "sshd")
        port = free_port()
        conf = tmp / "agent.conf"
        conf.write_text("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=3\n"
                        "DebugLevel=3\nLogFile=%s\nTimeout=5\n" % (port, tmp / "agent.log"))
        agent = subprocess.Popen([args.agent, "-c", str(conf)])
        try:
            log = tmp / "agent.log"
            deadline = time.monotonic() + 10
            while not (log.exists() and "started [listener #3]" in log.read_text(errors="replace")):
                assert time.monotonic() < deadline, "the agent did not start"
                time.sleep(0.05)
            ssh_key = "net.tcp.service[ssh,127.0.0.1,%d]" % ssh_port
            web_key = "web.page.get[127.0.0.1,index.html,%d]" % http_port
            assert ask_value(port, ssh_key) == "1"
            assert ask_value(port, web_key).startswith("HTTP/1.1 200")
            ping = median_ms(lambda: ask_value(port, "agent.ping"), args.rounds)
            ssh = median_ms(lambda: ask_value(port, ssh_key), args.rounds)
            ssh_direct = median_ms(lambda: direct_ssh(ssh_port), args.rounds)
            web = median_ms(lambda: ask_value(port, web_key), args.rounds)
            web_direct = median_ms(lambda: direct_http(http_port), args.rounds)
            perf = statistics.median(
                float(ask_value(port, "web.page.perf[127.0.0.1,index.html,%d]" % http_port))
                * 1000 for _ in range(args.rounds))
            big_rounds = max(5, args.rounds // 10)
            big_key = "web.page.perf[127.0.0.1,10m.bin,%d]" % http_port
            big = statistics.median(float(ask_value(port, big_key)) * 1000
                                    for _ in range(big_rounds))
            big_direct = median_ms(lambda: direct_http(http_port, "10m.bin"), big_rounds)
        finally:
            agent.send_signal(2)
            agent.wait(timeout=15)
            nginx.stop()
            sshd.stop()
    print("agent.ping round trip            %.3f ms" % ping)
    print("net.tcp.service[ssh] round trip  %.3f ms; direct dialogue %.3f ms; overhead %.3f ms"
          % (ssh, ssh_direct, ssh - ping - ssh_direct))
    print("web.page.get round trip          %.3f ms; direct fetch %.3f ms; overhead %.3f ms"
          % (web, web_direct, web - ping - web_direct))
    print("web.page.perf value (median)     %.3f ms" % perf)
    print("web.page.perf of 10 MB (median)  %.3f ms; direct fetch %.3f ms" % (big, big_direct))


if __name__ == "__main__":
    main()

# Passive checks while many connections idle or trickle: an allowed client polling agent.ping
# every 50 ms is still answered at once, each waiting connection is closed at its Timeout, and
# the agent holds no more descriptors afterwards than before; stalled large frames leave its
# memory within the listeners' budget, and under a low descriptor limit it still answers, uploads
# and logs.
import os
import re
import resource
import selectors
import socket
import struct
import threading
import time

import pytest

from conftest import (FRAME_HEADER, RunningAgent, ask, free_port, read_text, start_configured,
                      wait_for)
from test_active import FakeServer, check

# One after the other: each holds up to a thousand connections and measures answer times.
pytestmark = pytest.mark.xdist_group("passive-idle")

TIMEOUT = 3
POLL_EVERY = 0.05
# A listener held up by a waiting peer answers only when that peer is done or at its Timeout
# (seconds); a busy two-core machine delays a good answer by some 100 ms now and then. How fast
# the answers are is measured by the benchmarks.
ANSWERED_WITHIN = 0.5
# How long after its Timeout the agent may take to close a waiting connection.
CLOSE_SLACK = 1.5


def raise_descriptor_limit(needed):
    """The agent inherits the limit: 1,000 connections on each side need more than 1,024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return
    if hard != resource.RLIM_INFINITY and hard < needed:
        pytest.skip("the descriptor limit (%d) is below %d" % (hard, needed))
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))


def open_sockets(pid):
    """The agent's socket descriptors (its log file is opened for each record, so the whole count
    moves while it logs)."""
    links = []
    for f in os.listdir("/proc/%d/fd" % pid):
        try:
            links.append(os.readlink("/proc/%d/fd/%s" % (pid, f)))
        except OSError:
            pass  # closed meanwhile
    return sum(1 for link in links if link.startswith("socket:"))


class Holders:
    """Connections that do not make a whole request, each with the time it was opened and the
    time the agent closed it, seen by a thread of their own."""

    def __init__(self, port, count, first=b""):
        self.opened = []
        self.closed = {}
        self.socks = []
        self.selector = selectors.DefaultSelector()
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            if first:
                s.sendall(first)
            s.setblocking(False)
            self.socks.append(s)
            self.opened.append(time.monotonic())
            self.selector.register(s, selectors.EVENT_READ, i)
        self.done = threading.Event()
        self.watcher = threading.Thread(target=self.watch)
        self.watcher.start()

    def watch(self):
        while not self.done.is_set() and len(self.closed) < len(self.socks):
            for key, _ in self.selector.select(timeout=0.05):
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.closed[key.data] = time.monotonic()
                    self.selector.unregister(key.fileobj)

    def send_each(self, data):
        for i, s in enumerate(self.socks):
            if i not in self.closed:
                try:
                    s.send(data)
                except OSError:
                    pass

    def close(self):
        self.done.set()
        self.watcher.join()
        for s in self.socks:
            s.close()


def ping(port):
    """One agent.ping request: (seconds until the whole answer, the answer)."""
    begin = time.monotonic()
    data = ask(port, b"agent.ping\n")
    return time.monotonic() - begin, data


def poll_pings(port, seconds, at_least=100):
    """Pings every POLL_EVERY for `seconds`, and on until `at_least` have been answered (so that
    one slow answer in a hundred is allowed)."""
    latencies = []
    end = time.monotonic() + seconds
    while time.monotonic() < end or len(latencies) < at_least:
        latency, data = ping(port)
        assert data == FRAME_HEADER + struct.pack("<Q", 1) + b"1", data
        latencies.append(latency)
        time.sleep(POLL_EVERY)
    return latencies


def assert_answered_and_closed_in_time(latencies, holders):
    """At most one ping in a hundred slow, and every holder closed at its Timeout."""
    fast = sum(1 for t in latencies if t <= ANSWERED_WITHIN)
    assert fast >= 0.99 * len(latencies), sorted(latencies)[-5:]
    for i, closed in holders.closed.items():
        waited = closed - holders.opened[i]
        assert TIMEOUT - 0.3 <= waited <= TIMEOUT + CLOSE_SLACK, (i, waited)


def slow_frame(port, stop):
    """A frame that announces 128 MiB and sends 64 KiB of it every 50 ms."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(FRAME_HEADER + struct.pack("<Q", 128 << 20))
        piece = b"x" * 65536
        try:
            while not stop.wait(0.05):
                s.sendall(piece)
        except OSError:
            pass  # closed by the agent at its Timeout


SCENARIOS = {
    # name: (connections, first bytes, a byte every so many seconds, slow 128 MiB frames)
    "100-idle": (100, b"", None, False),
    "1000-idle": (1000, b"", None, False),
    "100-trickling-in-a-frame": (100, FRAME_HEADER + struct.pack("<Q", 100), 2.0, False),
    # As many as there are listener threads.
    "slow-128-MiB-frames": (0, b"", None, 3),
}


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_pings_answered_while_connections_wait(agents, agent_bin, make_config, tmp_path,
                                               scenario):
    count, first, trickle_every, big = SCENARIOS[scenario]
    raise_descriptor_limit(2 * count + 256)
    port = free_port()
    log = tmp_path / "agent.log"
    running = start_configured(agents, agent_bin, make_config, log,
                               {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
                                "Hostname": "e2e-host", "StartAgents": 3, "Timeout": TIMEOUT},
                               "agent #3 started [listener #3]")
    linux = not agent_bin.is_windows
    pid = running.proc.pid
    ping(port)
    idle_fds = None
    if linux:
        # The ping's connection may still be closing in the agent.
        samples = []
        for _ in range(5):
            samples.append(open_sockets(pid))
            time.sleep(0.05)
        idle_fds = min(samples)

    holders = Holders(port, count, first)
    stop = threading.Event()
    senders = [threading.Thread(target=slow_frame, args=(port, stop)) for _ in range(big or 0)]
    for sender in senders:
        sender.start()
    trickler = None
    if trickle_every:
        def trickle():
            while not stop.wait(trickle_every):
                holders.send_each(b"x")
        trickler = threading.Thread(target=trickle)
        trickler.start()
    try:
        if count >= 1000:
            # A thousand connections opened at once queue in the system ahead of the first ping,
            # which waits until the agent has taken them: measure from the first quick answer.
            settle_end = time.monotonic() + 1
            while ping(port)[0] > ANSWERED_WITHIN and time.monotonic() < settle_end:
                time.sleep(POLL_EVERY)
        latencies = poll_pings(port, TIMEOUT + CLOSE_SLACK)
        if linux and big:
            rss = [int(line.split()[1]) for line in
                   open("/proc/%d/status" % pid).read().splitlines()
                   if line.startswith("VmRSS:")][0]
            # Less than one announced frame for all three together: a buffer of the announced
            # size taken at once (or the old threefold peak) is far above it. The bound leaves
            # room for the sanitizer build, which keeps freed blocks resident for a while.
            assert rss < 128 * 1024, "resident memory %d kB with 128 MiB frames coming" % rss
        wait_for(lambda: len(holders.closed) == count, timeout=5,
                 what="every waiting connection to be closed")
    finally:
        stop.set()
        for sender in senders:
            sender.join()
        if trickler:
            trickler.join()
        holders.close()

    assert_answered_and_closed_in_time(latencies, holders)
    if linux:
        wait_for(lambda: open_sockets(pid) == idle_fds, timeout=5,
                 what="the sockets back to %d (now %d)" % (idle_fds, open_sockets(pid)))
    assert running.proc.poll() is None, read_text(log)
    # The stop is not held up by anything that waited.
    begin = time.monotonic()
    status, _, err = running.stop()
    assert status == 0, err
    assert time.monotonic() - begin < (10 if agent_bin.is_windows else 2)


def memory_kb(pid, field):
    """A figure of /proc/<pid>/status in kB (for the .exe, of its Wine process)."""
    for line in open("/proc/%d/status" % pid).read().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


# The bytes all listener threads together keep for requests not yet whole, and what one request
# keeps at most.
BUDGET = 32 << 20
KEPT = (128 << 10) + 16


def stall_frames(port, count, sent, socks):
    """`count` connections that each announce a frame of 128 MiB, send `sent` bytes of it and
    stall; appended to `socks`. A connection the agent closes meanwhile stays closed."""
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        socks.append(s)
        try:
            s.sendall(FRAME_HEADER + struct.pack("<Q", 128 << 20) + b"s" * sent)
        except OSError:
            pass  # dropped for the budget


def test_stalled_frames_past_the_budget_leave_memory_bounded(agents, agent_bin, make_config,
                                                            tmp_path, monkeypatch):
    """More stalled large frames than the budget holds, while a client polls: the agent answers
    at once and its memory stays within the budget and a few MB."""
    # The sanitizer build would keep the blocks freed meanwhile resident.
    monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=1")
    count = BUDGET // KEPT + 64
    raise_descriptor_limit(2 * count + 256)
    port = free_port()
    log = tmp_path / "agent.log"
    running = start_configured(agents, agent_bin, make_config, log,
                               {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
                                "Hostname": "e2e-host", "StartAgents": 3, "Timeout": 20},
                               "agent #3 started [listener #3]")
    pid = running.proc.pid
    ping(port)
    start = memory_kb(pid, "VmRSS")
    socks = []
    # Each sends twice what a request keeps; two more send all but the last byte of 128 MiB.
    senders = [threading.Thread(target=stall_frames, args=(port, count, 2 * KEPT, socks))]
    if not agent_bin.is_windows:
        # (Wine reads the socket in small pieces slowly; a frame of 128 MiB would take minutes.)
        senders += [threading.Thread(target=stall_frames, args=(port, 1, (128 << 20) - 1, socks))
                    for _ in range(2)]
    try:
        for sender in senders:
            sender.start()
        latencies = poll_pings(port, 3)
        for sender in senders:
            sender.join(120)
        latencies += poll_pings(port, 1, at_least=20)
        peak = memory_kb(pid, "VmHWM") - start
        assert peak < (BUDGET >> 10) + 16 * 1024, "peak memory grew by %d kB" % peak
    finally:
        for s in socks:
            s.close()
    fast = sum(1 for t in latencies if t <= ANSWERED_WITHIN)
    assert fast >= 0.99 * len(latencies), sorted(latencies)[-5:]
    assert running.proc.poll() is None, read_text(log)
    # The stop is clean after the listeners have dropped and logged many connections.
    status, _, err = running.stop()
    assert status == 0, err


def test_agent_raises_its_descriptor_limit(agents, agent_bin, make_config, tmp_path):
    if agent_bin.is_windows:
        pytest.skip("Windows sets no descriptor limit per process")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 128:
        pytest.skip("the hard descriptor limit (%d) is too low" % hard)
    running = start_limited(agents, agent_bin, make_config, tmp_path, 64, min(hard, 4096),
                            {"ListenPort": free_port()})
    limits = open("/proc/%d/limits" % running.proc.pid).read()
    assert re.search(r"^Max open files +%d +%d " % ((min(hard, 4096),) * 2), limits, re.M), limits


def start_limited(agents, agent_bin, make_config, tmp_path, soft, hard, params):
    """Starts the agent under the descriptor limits `soft` and `hard` (the shell's, which then
    execs the agent) on a configuration of `params`; returns the RunningAgent, its log in .log."""
    log = tmp_path / "agent.log"
    config = {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "Hostname": "e2e-host",
              "StartAgents": 3}
    config.update(params)
    lines = ["%s=%s" % item for item in config.items()] + ["LogFile=%s" % log]
    conf = make_config("\n".join(lines) + "\n")

    class Limited:
        def start(self, args):
            shell = 'ulimit -S -n %d && ulimit -H -n %d && exec "$0" "$@"' % (soft, hard)
            return RunningAgent(agent_bin, ["/bin/sh", "-c", shell, str(agent_bin.path)] + args,
                                agent_bin.env(), None)

    running = agents.start(Limited(), ["-c", conf])
    wait_for(lambda: "agent #3 started [listener #3]" in read_text(log)
             or running.proc.poll() is not None, what="the agent to start")
    assert running.proc.poll() is None, read_text(log)
    running.log = log
    return running


def test_low_descriptor_limit_still_answers_uploads_and_logs(agents, agent_bin, make_config,
                                                             tmp_path):
    """64 descriptors at most and 1,000 idle peers: polls are answered, the active checks go on
    uploading, and every request is logged."""
    if agent_bin.is_windows:
        pytest.skip("under Wine a program's sockets are held by the Wine server, so the "
                    "program's own descriptor limit does not bound them")
    raise_descriptor_limit(2 * 1000 + 256)
    server = FakeServer(tmp_path, "active", [check("agent.ping", 1)])
    try:
        port = free_port()
        running = start_limited(agents, agent_bin, make_config, tmp_path, 64, 64,
                                {"ListenPort": port, "ServerActive": "127.0.0.1:%d" % server.port,
                                 "BufferSend": 1, "DebugLevel": 4, "Timeout": 30})
        wait_for(lambda: server.messages("agent data"), timeout=20, what="a first upload")
        holders = Holders(port, 1000)
        try:
            # The peers queue in the system ahead of the first ping until the agent has taken
            # them: measure from the first quick answer.
            settle_end = time.monotonic() + 2
            while ping(port)[0] > ANSWERED_WITHIN and time.monotonic() < settle_end:
                time.sleep(POLL_EVERY)
            uploads = len(server.messages("agent data"))
            latencies = poll_pings(port, 4)
            uploads = len(server.messages("agent data")) - uploads
        finally:
            holders.close()
        assert running.proc.poll() is None, read_text(running.log)
        status, _, err = running.stop()
        assert status == 0, err
    finally:
        server.stop()
    fast = sum(1 for t in latencies if t <= ANSWERED_WITHIN)
    assert fast >= 0.99 * len(latencies), sorted(latencies)[-5:]
    assert uploads >= 2, "%d uploads while the peers waited" % uploads
    text = read_text(running.log)
    # Each ping answered was logged: the log file could still be opened.
    assert text.count(" Requested [agent.ping]\n") >= len(latencies), text[-2000:]
    assert " Process listener error: dropped, " in text

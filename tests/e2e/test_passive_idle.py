# Passive checks while many connections idle or trickle: an allowed client polling agent.ping
# every 50 ms is still answered at once, each waiting connection is closed at its Timeout, and
# the agent holds no more descriptors afterwards than before.
import os
import resource
import selectors
import socket
import struct
import threading
import time

import pytest

from conftest import FRAME_HEADER, ask, free_port, read_text, start_configured, wait_for

# One after the other: each holds up to a thousand connections and measures answer times.
pytestmark = pytest.mark.xdist_group("passive-idle")

TIMEOUT = 3
POLL_EVERY = 0.05
ANSWERED_WITHIN = 0.1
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

    fast = sum(1 for t in latencies if t <= ANSWERED_WITHIN)
    assert fast >= 0.99 * len(latencies), sorted(latencies)[-5:]
    for i, closed in holders.closed.items():
        waited = closed - holders.opened[i]
        assert TIMEOUT - 0.3 <= waited <= TIMEOUT + CLOSE_SLACK, (i, waited)
    if linux:
        wait_for(lambda: open_sockets(pid) == idle_fds, timeout=5,
                 what="the sockets back to %d (now %d)" % (idle_fds, open_sockets(pid)))
    assert running.proc.poll() is None, read_text(log)
    # The stop is not held up by anything that waited.
    begin = time.monotonic()
    status, _, err = running.stop()
    assert status == 0, err
    assert time.monotonic() - begin < (10 if agent_bin.is_windows else 2)

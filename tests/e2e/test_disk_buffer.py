# The disk buffer seen from outside: values taken during an outage of the fake active server
# outlive a killed agent and a restart, arrive in order with their time stamps and only once, log
# items go on after the lines they hold, a damaged file gives up only its damaged end, and a full
# file drops the oldest values that are not persistent.
import os
import re
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import WINERUN, Agent, read_text, wait_for
from test_active import STARTUP, FakeServer, Run, check

HOST = "e2e-host"
# Per value on disk: the record frame, type and sequence number, then the fixed fields and the
# lengths of host, key and value.
RECORD_OVERHEAD = 8 + 9 + 45


def record_size(key, value):
    return RECORD_OVERHEAD + len(HOST.encode()) + len(key.encode()) + len(value.encode())


@pytest.fixture
def agent(agent_bin, tmp_path):
    """The agent under a name of its own: under Wine it is killed by that name."""
    if not agent_bin.is_windows:
        return agent_bin
    own = tmp_path / ("yvn_dbuf_%s.exe" % uuid.uuid4().hex[:12])
    try:
        os.link(agent_bin.path, own)
    except OSError:
        shutil.copy(agent_bin.path, own)
    return Agent("windows", own)


@pytest.fixture
def server(tmp_path):
    started = []

    def start(checks):
        s = FakeServer(tmp_path, "s%d" % len(started), checks, progress=True)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


class Agents:
    """Runs of one agent on one configuration, one after the other."""

    def __init__(self, agent, directory, srv, **params):
        self.agent, self.directory, self.srv = agent, directory, srv
        self.buffer = directory / "values.buf"
        self.params = dict(BufferFile=agent.native_path(self.buffer), BufferSend=1, **params)
        self.run = None
        self.runs = 0

    def start(self):
        self.runs += 1
        run_dir = self.directory / ("run%d" % self.runs)
        run_dir.mkdir()
        self.run = Run(self.agent, run_dir, [self.srv], **self.params)
        return self.run

    def file(self):
        return self.directory / ("values.buf.127.0.0.1_%d" % self.srv.port)

    def file_size(self):
        try:
            return self.file().stat().st_size
        except FileNotFoundError:
            return 0

    def kill(self):
        """Ends the agent with no chance to write or flush anything: SIGKILL on Linux,
        TerminateProcess (taskkill /F) under Wine."""
        proc = self.run.running.proc
        if self.agent.is_windows:
            subprocess.run([str(WINERUN), "taskkill", "/F", "/IM", self.agent.path.name],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=True)
        else:
            proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        self.run.running.output()
        self.run.running = None

    def stop(self):
        if self.run is not None and self.run.running is not None:
            self.run.stop()


@pytest.fixture
def agents(tmp_path):
    made = []

    def make(agent, srv, **params):
        a = Agents(agent, tmp_path, srv, **params)
        made.append(a)
        return a

    yield make
    for a in made:
        if a.run is not None and a.run.running is not None and a.run.alive():
            a.run.running.stop()


def write_lines(path, lines, mode="w"):
    with open(path, mode, newline="") as f:
        f.write("".join(line + "\n" for line in lines))


def log_key(agent, path):
    return "log[%s,,,1000]" % agent.native_path(path)


def expected_file_size(values):
    return 16 + sum(record_size(key, value) for key, value in values)


def received(srv):
    return [(v["key"], v["value"]) for v in srv.values()]


def test_outage_kill_and_restart_lose_nothing(agent, server, agents, tmp_path):
    # 100,000 log lines taken while the server takes no upload, the agent killed, started again,
    # the server back, and the agent killed once more while an upload waits for its answer: every
    # line arrives, in the order taken, with the time it was taken; only the values of the upload
    # in flight at the second kill, at most BufferSize of them, arrive twice.
    files, lines_per_file, batch = 10, 10000, 1000
    expected = []
    checks = []
    for f in range(files):
        path = tmp_path / ("app%d.log" % f)
        lines = ["file %d line %06d" % (f, n) for n in range(lines_per_file)]
        write_lines(path, lines)
        key = log_key(agent, path)
        checks.append(check(key, 10))
        expected += [(key, line) for line in lines]
    srv = server(checks)
    srv.set_mode("data=down")
    a = agents(agent, srv, BufferSize=batch)
    a.start()
    size = expected_file_size(expected)
    wait_for(lambda: a.file_size() == size, timeout=STARTUP + 60,
             what="100,000 values in the disk buffer (%d bytes)" % size)
    killed_at = time.time()
    a.kill()
    assert srv.messages("agent data") == []
    assert a.file_size() == size

    r = a.start()
    wait_for(lambda: r.logged('disk buffer "%s": 100000 values (100000 persistent) left from the '
                              'last run are sent first' % agent.native_path(a.file())) == 1,
             timeout=STARTUP, what="the values to be loaded")
    srv.set_mode("")
    wait_for(lambda: len(srv.values()) >= 20000, timeout=60, what="a fifth of the values")
    # The next upload is taken, and answered only after seconds: the agent is killed meanwhile.
    srv.set_mode("data=trickle")
    uploads = len(srv.messages("agent data"))
    wait_for(lambda: len(srv.messages("agent data")) >= uploads + 2, timeout=30,
             what="an upload waiting for its answer")
    a.kill()
    in_flight = srv.messages("agent data")[-1]["data"]
    assert len(in_flight) == batch

    srv.set_mode("")
    r = a.start()
    wait_for(lambda: len(set(received(srv))) >= len(expected), timeout=90, what="every value")
    wait_for(lambda: a.file_size() == 16, timeout=10, what="the file to go back to its header")
    a.stop()
    got = received(srv)
    first_seen = list(dict.fromkeys(got))
    assert first_seen == expected
    assert 0 < len(got) - len(expected) <= batch
    # A value sent twice is the same value: the same time stamp both times.
    assert len({(v["key"], v["value"], v["clock"], v["ns"]) for v in srv.values()}) == len(expected)
    # Time stamps are those of taking, before the first kill, and grow with the order of taking.
    stamps = {(v["key"], v["value"]): (v["clock"], v["ns"]) for v in srv.values()}
    ordered = [stamps[v] for v in expected]
    assert ordered == sorted(ordered)
    assert ordered[-1][0] <= killed_at + 1
    assert all(len(m["data"]) <= batch for m in srv.messages("agent data"))
    assert r.logged("cut (") == 0


def buffer_log_lines(agent, server, agents, tmp_path, lines):
    """One log item whose lines the agent takes while the server takes no upload; returns once
    they are all in the disk buffer and the agent has stopped."""
    path = tmp_path / "app.log"
    write_lines(path, lines)
    key = log_key(agent, path)
    srv = server([check(key, 1)])
    srv.set_mode("data=down")
    a = agents(agent, srv)
    a.start()
    size = expected_file_size([(key, l) for l in lines])
    wait_for(lambda: a.file_size() == size, timeout=STARTUP,
             what="%d lines in the disk buffer" % len(lines))
    a.stop()
    return path, key, srv, a, size


def test_log_item_across_a_restart_sends_each_line_once(agent, server, agents, tmp_path):
    first = ["line %04d" % n for n in range(500)]
    second = ["line %04d" % n for n in range(500, 1000)]
    path, key, srv, a, _ = buffer_log_lines(agent, server, agents, tmp_path, first)
    write_lines(path, second, mode="a")
    # The server still answers the list with lastlogsize 0: the agent goes on from the progress
    # of the newest line it holds.
    r = a.start()
    wait_for(lambda: a.file_size() == expected_file_size([(key, l) for l in first + second]),
             timeout=STARTUP, what="1,000 lines in the disk buffer")
    srv.set_mode("")
    wait_for(lambda: len(srv.values()) >= 1000, timeout=30, what="1,000 lines")
    time.sleep(1.5)
    a.stop()
    assert received(srv) == [(key, l) for l in first + second]
    assert r.logged("cut (") == 0


@pytest.mark.parametrize("damage", ["truncated", "random-bytes"])
def test_damaged_file_keeps_its_good_part(agent, server, agents, tmp_path, damage):
    lines = ["entry %03d" % n for n in range(100)]
    _, key, srv, a, size = buffer_log_lines(agent, server, agents, tmp_path, lines)
    with open(a.file(), "r+b") as f:
        if damage == "truncated":
            f.truncate(size - 5)  # inside the record of the last line
        else:
            f.seek(0, os.SEEK_END)
            f.write(os.urandom(3000))
    srv.set_mode("")
    r = a.start()
    wait_for(lambda: len(srv.values()) >= 100, timeout=STARTUP, what="the 100 lines")
    time.sleep(1.5)
    a.stop()
    # The good part is sent; a cut line is read again from the log, so each arrives once.
    assert received(srv) == [(key, l) for l in lines]
    kept = 99 if damage == "truncated" else 100
    assert r.logged('disk buffer "%s": %d values (%d persistent) left from the last run are sent '
                    'first' % (agent.native_path(a.file()), kept, kept)) == 1
    assert len(re.findall(r"bytes of damaged or incomplete records from offset \d+ cut \(",
                          read_text(r.log))) == 1


def test_full_file_drops_the_oldest_values_that_are_not_persistent(agent, server, agents,
                                                                   tmp_path):
    big = tmp_path / "big.txt"
    big.write_text("x" * 8000)
    path = tmp_path / "app.log"
    lines = ["kept %03d" % n for n in range(200)]
    write_lines(path, lines)
    key = log_key(agent, path)
    contents = "vfs.file.contents[%s]" % agent.native_path(big)
    srv = server([check(key, 1)] + [check(contents, 1, "big-%02d" % i) for i in range(20)])
    srv.set_mode("data=down")
    a = agents(agent, srv, BufferFileSize=1, BufferSize=50)
    r = a.start()
    dropped = re.compile(r'disk buffer "[^"]+" is full: (\d+) of the oldest values that are not '
                         r'persistent dropped')
    sizes = []

    def dropping():
        sizes.append(a.file_size())
        return dropped.search(read_text(r.log))

    wait_for(dropping, timeout=STARTUP + 30, what="the drop warning")
    # The warning comes once a minute, and its first drop freed an eighth of the file: fewer
    # values than one second of the 20 items brings. Four seconds more of drops leave no value
    # of the first two seconds.
    for _ in range(8):
        time.sleep(0.5)
        sizes.append(a.file_size())
    assert max(sizes) <= 1 << 20
    srv.set_mode("")
    wait_for(lambda: [v for v in received(srv) if v[0] == key] == [(key, l) for l in lines],
             timeout=30, what="every log line")
    # The other items' values come after the log lines, which were buffered first.
    wait_for(lambda: any(v["key"].startswith("big-") for v in srv.values()), timeout=30,
             what="values of the other items")
    a.stop()
    values = srv.values()
    simple = [v for v in values if v["key"].startswith("big-")]
    # The log lines came first and all stayed; the first values of the other items were dropped.
    first_log = min(v["clock"] for v in values if v["key"] == key)
    assert simple and min(v["clock"] for v in simple) >= first_log + 2
    for name in {v["key"] for v in simple}:
        clocks = [v["clock"] for v in simple if v["key"] == name]
        assert clocks == sorted(clocks)
    counts = [int(n) for n in dropped.findall(read_text(r.log))]
    assert counts and all(n > 0 for n in counts)

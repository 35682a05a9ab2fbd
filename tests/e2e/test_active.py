# Active checks seen from outside: the agent against tools/fake_active_server.py on 127.0.0.1 -
# the list and its refresh, values and their order, the buffer's rules, a server that goes away and
# comes back, answers that refuse or make no sense, and two servers served by two threads.
import json
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import Agent, _linux_binary, _windows_binary, free_port, read_text, wait_for

REPO = Path(__file__).resolve().parents[2]
SERVER = REPO / "tools" / "fake_active_server.py"
PREFIX = r"^ *\d+:\d{8}:\d{6}\.\d{3} "
# How long an agent may take to start: the Windows build under Wine needs seconds.
STARTUP = 40


class FakeServer:
    """The fake active server in a process of its own, with its checks, mode and record files in
    `directory`. Stopped (SIGINT, then SIGKILL) by stop() or at the end of the test."""

    def __init__(self, directory, name, checks=None, progress=False, extra_args=()):
        # progress: the list answers the lastlogsize and mtime last received, as a real server.
        self.progress = progress
        self.extra_args = list(extra_args)
        self.checks = directory / (name + "-checks.json")
        self.record = directory / (name + "-received.jsonl")
        self.control = directory / (name + "-control")
        self.port_file = directory / (name + "-port")
        self.port = 0
        self.proc = None
        self.seen = []  # (monotonic time first seen, message)
        if checks is not None:
            self.set_checks(checks)
        self.start()

    def start(self):
        self.port_file.unlink(missing_ok=True)
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVER), "--port", str(self.port), "--port-file",
             str(self.port_file), "--checks", str(self.checks), "--record", str(self.record),
             "--control", str(self.control), "--info", "host [e2e-host] not found",
             *self.extra_args]
            + (["--progress"] if self.progress else []),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.port_file.exists() or self.proc.poll() is not None,
                 what="the fake server to listen")
        assert self.proc.poll() is None, "the fake server did not start"
        self.port = int(self.port_file.read_text())

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def set_checks(self, checks):
        self.checks.write_text(json.dumps(checks) if not isinstance(checks, str) else checks)

    def set_mode(self, words):
        self.control.write_text(words)

    def messages(self, kind=None):
        """Messages received so far (of one "request" kind), stamping each when first seen."""
        lines = read_text(self.record).splitlines()
        for line in lines[len(self.seen):]:
            if line.endswith("}"):
                self.seen.append((time.monotonic(), json.loads(line)))
        return [m for _, m in self.seen if kind is None or m.get("request") == kind]

    def values(self):
        return [v for m in self.messages("agent data") for v in m["data"]]

    def first_seen(self, kind, n):
        """When the n-th (0-based) message of `kind` was first seen."""
        self.messages()
        return [t for t, m in self.seen if m.get("request") == kind][n]


@pytest.fixture
def servers(tmp_path):
    started = []

    def start(name, checks=None):
        server = FakeServer(tmp_path, name, checks)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def check(key, delay, key_orig=None):
    item = {"key": key, "delay": delay, "lastlogsize": 0, "mtime": 0}
    if key_orig:
        item["key_orig"] = key_orig
    return item


def agent_config(agent, log, servers, **params):
    values = {"Server": "127.0.0.1", "Hostname": "e2e-host", "StartAgents": 0,
              "ListenIP": "127.0.0.1", "ListenPort": free_port(),
              "ServerActive": ",".join("127.0.0.1:%d" % s.port for s in servers),
              "LogFile": agent.native_path(log)}
    values.update(params)
    return "".join("%s=%s\n" % item for item in values.items())


class Run:
    """One agent running on a configuration; stop() checks that it ends cleanly on SIGINT."""

    def __init__(self, agent, directory, servers, **params):
        self.log = directory / ("agent-%s.log" % agent.kind)
        config = directory / ("agent-%s.conf" % agent.kind)
        config.write_text(agent_config(agent, self.log, servers, **params))
        self.running = agent.start(["-c", agent.native_path(config)])

    def logged(self, message):
        return len(re.findall(PREFIX + re.escape(message), read_text(self.log), re.MULTILINE))

    def alive(self):
        return self.running.proc.poll() is None

    def stop(self):
        if self.running is None:
            return
        running, self.running = self.running, None
        status, _, err = running.stop()
        assert status == 0, err


@pytest.fixture
def run(tmp_path):
    runs = []

    def start(agent, servers, **params):
        r = Run(agent, tmp_path, servers, **params)
        runs.append(r)
        return r

    yield start
    for r in runs:
        if r.running is not None and r.alive():
            r.running.stop()


def assert_well_formed(messages):
    """Fields in order, clocks present and in buffer order, the message stamped after them."""
    last = (0, 0)
    for m in messages:
        assert list(m) == ["request", "data", "clock", "ns"], m
        for v in m["data"]:
            assert list(v) == ["host", "key", "value", "clock", "ns"], v
            assert v["host"] == "e2e-host"
            assert 0 <= v["ns"] <= 999999999
            stamp = (v["clock"], v["ns"])
            assert stamp >= last, (stamp, last)
            last = stamp
        assert (m["clock"], m["ns"]) >= last


def refresh_scenario(agent, tmp_path):
    """The first list, values, an unsupported key, a changed delay and the refresh a minute on."""
    directory = tmp_path / agent.kind
    directory.mkdir()
    server = FakeServer(directory, "s", [check("agent.ping", 1),
                                         check("agent.version", 3600, "agent.version[{$V}]"),
                                         check("no.such.key", 1)])
    r = Run(agent, directory, [server], RefreshActiveChecks=60, BufferSend=1,
            HostMetadata="e2e meta")
    try:
        wait_for(lambda: server.messages("active checks"), timeout=STARTUP,
                 what="the first list request")
        first = server.messages("active checks")[0]
        assert first == {"request": "active checks", "host": "e2e-host",
                         "host_metadata": "e2e meta", "ip": "127.0.0.1",
                         "port": first["port"]}, first
        assert list(first) == ["request", "host", "host_metadata", "ip", "port"]
        assert isinstance(first["port"], int) and first["port"] != 10050

        def keys():
            return [v["key"] for v in server.values()]

        wait_for(lambda: keys().count("agent.ping") >= 3, what="three agent.ping values")
        values = server.values()
        assert [v["value"] for v in values if v["key"] == "agent.version[{$V}]"] == ["2.2.9rc1"]
        assert [v["value"] for v in values if v["key"] == "no.such.key"] == ["YVN_NOTSUPPORTED"]
        assert {v["value"] for v in values if v["key"] == "agent.ping"} == {"1"}
        assert r.logged('active check "no.such.key" is not supported') == 1

        # A new delay, picked up by the next refresh, makes the check due at once.
        server.set_checks([check("agent.ping", 1),
                           check("agent.version", 1800, "agent.version[{$V}]"),
                           check("no.such.key", 1)])
        wait_for(lambda: len(server.messages("active checks")) >= 2, timeout=75,
                 what="the refresh after RefreshActiveChecks")
        gap = server.first_seen("active checks", 1) - server.first_seen("active checks", 0)
        assert 57 <= gap <= 66, gap
        wait_for(lambda: keys().count("agent.version[{$V}]") == 2, timeout=10,
                 what="agent.version again at once")
        # Named again by the list, the unsupported item is tried (and reported) once more.
        wait_for(lambda: keys().count("no.such.key") == 2, timeout=10,
                 what="no.such.key once more")
        assert len(server.messages("active checks")) == 2
        r.stop()
        assert keys().count("no.such.key") == 2
        assert_well_formed(server.messages("agent data"))
    finally:
        if r.running is not None:
            r.running.stop()
        server.stop()


def available_agents(request):
    found = []
    for kind, path in (("linux", _linux_binary()), ("windows", _windows_binary())):
        if path.exists():
            if kind == "windows":
                request.getfixturevalue("wine_ready")
            found.append(Agent(kind, path))
    if not found:
        pytest.skip("no agent binary is built")
    return found


def test_list_values_and_refresh(request, tmp_path):
    # The refresh comes a minute after the first list: both binaries wait for it together.
    errors = {}

    def scenario(agent):
        try:
            refresh_scenario(agent, tmp_path)
        except BaseException as e:  # pytest's failures too, reported below
            errors[agent.kind] = e

    threads = [threading.Thread(target=scenario, args=(a,)) for a in available_agents(request)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for kind, e in errors.items():
        raise AssertionError("%s: %s" % (kind, e)) from e


@pytest.mark.parametrize("params,rule", [
    ({"BufferSend": 2, "BufferSize": 100}, "BufferSend"),
    ({"BufferSend": 3600, "BufferSize": 4}, "BufferSize"),
], ids=["buffer-send", "buffer-size"])
def test_buffer_rules(agent_bin, servers, run, params, rule):
    server = servers("s", [check("agent.ping", 1), check("agent.version", 1)])
    r = run(agent_bin, [server], **params)
    wait_for(lambda: len(server.messages("agent data")) >= 3, timeout=STARTUP, what="three uploads")
    r.stop()
    uploads = server.messages("agent data")
    assert_well_formed(uploads)
    if rule == "BufferSend":
        for before, after in zip(uploads, uploads[1:]):
            assert after["clock"] - before["clock"] >= 2, (before["clock"], after["clock"])
        assert all(len(m["data"]) >= 2 for m in uploads[1:])
    else:
        assert [len(m["data"]) for m in uploads] == [4] * len(uploads)


def test_server_down_and_back(agent_bin, servers, run):
    server = servers("s", [check("agent.ping", 1)])
    r = run(agent_bin, [server], BufferSend=1)
    wait_for(lambda: len(server.messages("agent data")) >= 2, timeout=STARTUP,
             what="two uploads")
    server.stop()
    started = "active check data upload to [127.0.0.1:%d] started to fail ([connect] " % server.port
    wait_for(lambda: r.logged(started) == 1, timeout=10, what="the failure to be logged")
    time.sleep(2)
    uploads_before = len(server.messages("agent data"))
    server.start()
    wait_for(lambda: len(server.messages("agent data")) > uploads_before, timeout=10,
             what="an upload once the server is back")
    wait_for(lambda: len(server.messages("agent data")) > uploads_before + 1, timeout=10,
             what="a second upload after recovery")
    r.stop()
    assert r.logged(started) == 1
    assert r.logged("active check data upload to [127.0.0.1:%d] is working again"
                    % server.port) == 1
    uploads = server.messages("agent data")
    # What was gathered while the server was away arrives with the first upload after it.
    assert len(uploads[uploads_before]["data"]) >= 3
    clocks = [v["clock"] for v in server.values()]
    assert all(b - a <= 2 for a, b in zip(clocks, clocks[1:])), clocks
    assert_well_formed(uploads)


# Each thread has a server that answers its list request badly in its own way.
BAD_ANSWERS = [
    ("refuse", "no active checks on server [127.0.0.1:%d]: host [e2e-host] not found"),
    ("garbage", "cannot parse list of active checks: cannot parse as a valid JSON object"),
    ("close", "active check configuration update from [127.0.0.1:%d] started to fail "
              "(connection closed by the server without an answer)"),
    ("stall", None),
]


def test_bad_answers(agent_bin, servers, run):
    bad = []
    for mode, message in BAD_ANSWERS:
        server = servers(mode, [check("agent.ping", 1)])
        server.set_mode("checks=" + mode)
        bad.append((server, message % server.port if message and "%d" in message else message))
    r = run(agent_bin, [server for server, _ in bad], BufferSend=1, Timeout=30)
    for server, message in bad:
        wait_for(lambda: server.messages("active checks"), timeout=STARTUP,
                 what="the list request of %s" % server.checks.name)
        if message:
            wait_for(lambda: r.logged(message) == 1, timeout=10, what=message)
    time.sleep(2)
    assert r.alive()
    for server, message in bad:
        if message:
            assert r.logged(message) == 1, message
        assert server.messages("agent data") == [], server.checks.name
    # A stop ends the agent at once, also while a server keeps one of its threads waiting.
    begin = time.monotonic()
    r.stop()
    assert time.monotonic() - begin < 10


def test_two_servers_two_threads(agent_bin, servers, run):
    first = servers("a", [check("agent.ping", 1)])
    second = servers("b", [check("agent.version", 1), check("agent.hostname", 1)])
    r = run(agent_bin, [first, second], BufferSend=1)
    wait_for(lambda: len(first.messages("agent data")) >= 2 and
             len(second.messages("agent data")) >= 2, timeout=STARTUP,
             what="uploads to both servers")
    assert r.logged("agent #1 started [active checks #1]") == 1
    assert r.logged("agent #2 started [active checks #2]") == 1

    # The second server stops taking uploads; the first one goes on as before.
    second.set_mode("data=close")
    count = len(first.messages("agent data"))
    wait_for(lambda: len(first.messages("agent data")) >= count + 3, timeout=10,
             what="uploads to the first server")
    r.stop()
    assert {v["key"] for v in first.values()} == {"agent.ping"}
    assert {v["key"] for v in second.values()} == {"agent.version", "agent.hostname"}
    assert r.logged("active check data upload to [127.0.0.1:%d] started to fail" % second.port) == 1
    assert r.logged("active check data upload to [127.0.0.1:%d] started to fail" % first.port) == 0


def test_slow_list_applies_and_endless_answer_ends(agent_bin, servers, run):
    # Each read of an answer may take Timeout, the whole answer 30 Timeouts: a list that comes in
    # pieces 0.6 s apart goes through with Timeout=1, and an answer that never ends is given up.
    slow = servers("slow", [check("agent.ping", 1, "ping-%d" % i) for i in range(100)])
    slow.set_mode("checks=trickle")
    endless = servers("endless", [check("agent.ping", 1)])
    endless.set_mode("checks=drip")
    assert len(slow.checks.read_text()) > 5000
    r = run(agent_bin, [slow, endless], BufferSend=1, Timeout=1)
    wait_for(lambda: endless.messages("active checks"), timeout=STARTUP,
             what="the list request to the endless server")
    asked = time.monotonic()
    wait_for(lambda: len({v["key"] for v in slow.values()}) == 100, timeout=30,
             what="values of all 100 slowly listed checks")
    assert {v["value"] for v in slow.values()} == {"1"}
    assert r.logged("active check configuration update from [127.0.0.1:%d] started to fail"
                    % slow.port) == 0
    failed = ("active check configuration update from [127.0.0.1:%d] started to fail "
              "(YVN_TCP_READ() failed: " % endless.port)
    wait_for(lambda: r.logged(failed) == 1, timeout=45, what="the endless answer to be given up")
    assert time.monotonic() - asked >= 25
    assert endless.messages("agent data") == []
    # The stop is not held up by the new answer that is dripping in meanwhile.
    time.sleep(1)
    begin = time.monotonic()
    r.stop()
    assert time.monotonic() - begin < 10

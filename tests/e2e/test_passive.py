# Passive checks over real TCP on the loopback: plain and framed requests, requests in pieces,
# framed replies, the Server check, time-outs, malformed messages, keys longer than any item takes
# and several listeners at once.
import socket
import struct
import threading
import time

import pytest

from conftest import (PassiveClient, ask, ask_value, frame, free_port, parse_frame, read_text,
                      start_configured, wait_for)

PING_PADDING = b"\r\n" * 1018  # "agent.ping" and this make 2046 bytes


@pytest.fixture
def passive(agents, agent_bin, make_config, tmp_path):
    """start(**params) starts an agent serving passive checks on a free port of 127.0.0.1 and
    returns (running agent, port, log path); parameters given override the defaults."""
    counter = [0]

    def start(**params):
        counter[0] += 1
        log = tmp_path / ("passive%d.log" % counter[0])
        port = free_port()
        config = {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
                  "Hostname": "e2e-host", "DebugLevel": 4, "StartAgents": 3}
        config.update(params)
        n = int(config["StartAgents"])
        running = start_configured(agents, agent_bin, make_config, log, config,
                                   "agent #%d started [listener #%d]" % (n, n))
        return running, port, log

    return start


@pytest.mark.parametrize("request_bytes, half_close, value", [
    (b"agent.ping\n", False, "1"),
    (frame(b"agent.ping"), False, "1"),
    (b"agent.ping\r\n\r\n", False, "1"),
    (frame(b"agent.ping\r\n\r\n"), False, "1"),
    (b"agent.version\n", False, "2.2.9rc1"),
    (b"no.such.key\n", False, "YVN_NOTSUPPORTED"),
    (b"\xff\xfe\x01\x02garbage\x7f\n", False, "YVN_NOTSUPPORTED"),
    (frame(b""), False, "YVN_NOTSUPPORTED"),
    # A plain request ends with its line feed, also when it fills the receive buffer (2047
    # bytes) exactly; a longer one is read on past the buffer.
    (b"agent.ping" + PING_PADDING[:-2] + b"\r\n", False, "1"),
    (b"agent.ping" + PING_PADDING + b"\n", False, "1"),
    (b"agent.ping" + PING_PADDING + b"\r\n", False, "1"),
    (frame(b"agent.ping" + PING_PADDING * 4), False, "1"),
], ids=["plain", "framed", "crlf-pairs", "framed-crlf", "version", "unknown-key", "garbage",
        "empty-frame", "plain-2046", "plain-2047", "plain-2048", "framed-8154"])
def test_request_is_answered_framed(passive, request_bytes, half_close, value):
    _, port, log = passive()
    reply = ask(port, request_bytes, half_close=half_close)
    assert parse_frame(reply).decode() == value


@pytest.mark.parametrize("pieces", [
    [b"agent.pi", b"ng\n"],
    [b"a", b"gent", b".ping\r\n"],
    # A frame header in pieces is a frame, not a plain request of its first bytes.
    [frame(b"agent.ping")[:2], frame(b"agent.ping")[2:4], frame(b"agent.ping")[4:9],
     frame(b"agent.ping")[9:]],
], ids=["plain", "plain-three", "framed-header"])
def test_request_in_pieces_is_answered_whole(passive, pieces):
    _, port, _ = passive(Timeout=5)
    with PassiveClient(port) as client:
        for piece in pieces:
            client.send(piece)
            # Each piece arrives on its own.
            time.sleep(0.2)
        reply = client.read_all()
    assert parse_frame(reply) == b"1"


def test_plain_request_without_line_feed_is_answered_at_its_timeout(passive):
    _, port, _ = passive(Timeout=1)
    with PassiveClient(port) as client:
        client.send(b"agent.ping")
        started = time.monotonic()
        reply = client.read_all()
        elapsed = time.monotonic() - started
    assert parse_frame(reply) == b"1"
    assert 0.8 < elapsed < 3, elapsed


def vm_kb(pid, field):
    """A memory figure of /proc/<pid>/status in kB (the .exe's Wine process for Windows)."""
    for line in open("/proc/%d/status" % pid).read().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def test_key_far_longer_than_any_item_takes_costs_little_memory(passive, monkeypatch):
    # The sanitizer build would keep the blocks freed meanwhile resident.
    monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=1")
    running, port, _ = passive(StartAgents=1)
    size = 32 << 20
    assert ask_value(port, "agent.ping") == "1"
    before = vm_kb(running.proc.pid, "VmRSS")
    for key in (b"vfs.file.size[" + b"x" * size + b"]", b"x" * size):
        assert parse_frame(ask(port, frame(key), timeout=60)) == b"YVN_NOTSUPPORTED"
    assert ask_value(port, "agent.ping") == "1"
    grown = vm_kb(running.proc.pid, "VmHWM") - before
    # Far less than the request itself: it is neither stored whole nor copied (the bound leaves
    # room for the sanitizer build's own growth while the machine is busy).
    assert grown < 0.5 * size / 1024, "peak memory grew by %d kB for a %d kB key" % (
        grown, size // 1024)


def test_requests_and_replies_are_logged_at_debug_level(passive):
    _, port, log = passive(DebugLevel=4)
    assert ask_value(port, "agent.ping") == "1"
    assert ask_value(port, "no.such.key") == "YVN_NOTSUPPORTED"
    text = read_text(log)
    assert " Requested [agent.ping]\n" in text
    assert " Sending back [1]\n" in text
    assert " Requested [no.such.key]\n" in text
    assert " Sending back [YVN_NOTSUPPORTED]\n" in text


def test_peer_not_in_server_gets_nothing_and_does_not_stall_others(passive):
    # One listener: with a pause after each rejected peer, the allowed one would wait 10 s.
    _, port, log = passive(Server="127.0.0.2", StartAgents=1)
    for _ in range(10):
        assert ask(port, b"agent.ping\n", source="127.0.0.1") == b""
    started = time.monotonic()
    assert ask_value(port, "agent.ping", source="127.0.0.2") == "1"
    assert time.monotonic() - started < 3
    text = read_text(log)
    assert text.count(' Listener error: connection from "127.0.0.1" rejected, allowed hosts: '
                      '"127.0.0.2"\n') == 10
    assert "Requested [agent.ping]" in text


@pytest.mark.parametrize("server", ["localhost", "::ffff:127.0.0.1", "127.0.0.3,127.0.0.1"])
def test_server_as_name_mapped_address_or_list(passive, server):
    _, port, _ = passive(Server=server)
    assert ask_value(port, "agent.ping") == "1"


def test_silent_client_is_dropped_after_timeout(passive):
    _, port, log = passive(Timeout=1, StartAgents=2)
    with PassiveClient(port) as silent:
        started = time.monotonic()
        # The other listener serves meanwhile.
        assert ask_value(port, "agent.ping") == "1"
        assert silent.read_all() == b""
        elapsed = time.monotonic() - started
    assert 0.8 < elapsed < 5, elapsed
    assert " Process listener error: YVN_TCP_READ() failed: " in read_text(log)


def test_frame_announcing_more_than_the_maximum_is_refused(passive):
    _, port, log = passive()
    big = b"YVND\x01" + struct.pack("<Q", 134217729) + b"agent.ping"
    assert ask(port, big) == b""
    assert ("Message size 134217729 from 127.0.0.1 exceeds the maximum size 134217728 bytes. "
            "Message ignored.") in read_text(log)
    assert ask_value(port, "agent.ping") == "1"


def test_frame_shorter_than_announced_gets_no_reply(passive):
    _, port, _ = passive(Timeout=1)
    short = b"YVND\x01" + struct.pack("<Q", 100) + b"agent.ping"
    with PassiveClient(port) as client:
        client.send(short)
        started = time.monotonic()
        assert client.read_all() == b""
        assert time.monotonic() - started < 5
    assert ask_value(port, "agent.ping") == "1"


def test_client_gone_before_the_answer(passive):
    _, port, _ = passive(StartAgents=1)
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"agent.ping\n")
        # Closing with unread data and no lingering resets the connection.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    assert ask_value(port, "agent.ping") == "1"


def test_listeners_serve_in_parallel(passive):
    _, port, _ = passive(StartAgents=3, Timeout=5)
    # Two listeners wait for silent peers; the third still answers at once.
    with PassiveClient(port), PassiveClient(port):
        started = time.monotonic()
        assert ask_value(port, "agent.ping") == "1"
        assert time.monotonic() - started < 3

    results = []

    def client():
        results.append(ask_value(port, "agent.ping"))

    threads = [threading.Thread(target=client) for _ in range(30)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == ["1"] * 30


def test_requests_waiting_behind_a_long_evaluation_go_to_free_listeners(passive):
    """Three connections taken by one listener at once, then three requests that each take
    Timeout (a web page on a server that never answers): the free listeners answer the two the
    busy one cannot, instead of one after the other."""
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)  # never accepts: the page is asked for and no answer comes
    timeout = 3
    _, port, _ = passive(StartAgents=3, Timeout=timeout)
    request = b"web.page.get[127.0.0.1,,%d]\n" % silent.getsockname()[1]
    clients = [PassiveClient(port, timeout=20) for _ in range(3)]
    try:
        time.sleep(0.5)
        started = time.monotonic()
        durations = []

        def answer(client):
            client.send(request)
            client.read_all()
            durations.append(time.monotonic() - started)

        threads = [threading.Thread(target=answer, args=(c,)) for c in clients]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert len(durations) == 3
        assert max(durations) < timeout + 1.5, durations
    finally:
        for c in clients:
            c.close()
        silent.close()


def test_ipv6_listener(passive):
    _, port, _ = passive(ListenIP="::1", Server="::1")
    assert ask_value(port, "agent.ping", host="::1") == "1"


def test_listen_port_in_use(agent_bin, make_config, run_agent, tmp_path):
    log = tmp_path / "agent.log"
    port = free_port()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        config = make_config("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\n"
                             "Hostname=e2e-host\nLogFile=%s\n" % (port, agent_bin.native_path(log)))
        status, _, err = run_agent(["-c", config])
    assert status == 1, err
    text = read_text(log)
    assert " listener failed: " in text
    # Nothing was started.
    assert "started [" not in text

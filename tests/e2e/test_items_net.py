# The network checks on both binaries: web pages and the http service against nginx, ssh against
# sshd, ntp against chronyd, and servers of our own for the greetings, telnet negotiation, NTP
# replies and misbehaviour (silence, floods, cut answers, endless negotiation).
import socket
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import ask, ask_value, frame, free_port, parse_frame, read_text, start_configured
from netservers import (ScriptedServer, start_chronyd, start_nginx, start_sshd)

NOT_SUPPORTED = "YVN_NOTSUPPORTED"
TIMEOUT = 2
INDEX = b"<html>\nhello\nstatus: OK here\n</html>\n"
BIG = 10 * 1024 * 1024
# A path of 2047 characters, the longest kept: folders of 200 characters and a file.
LONG_PATH = "/".join(["d%03d" % i + "x" * 196 for i in range(10)]) + "/" + "f" * 37


@pytest.fixture
def net_agent(agents, agent_bin, make_config, tmp_path):
    """A passive agent with Timeout=2; returns (ask(key) -> value text, log path)."""
    log = tmp_path / "agent.log"
    port = free_port()
    config = {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
              "Hostname": "e2e-net", "DebugLevel": 4, "StartAgents": 3, "Timeout": TIMEOUT}
    start_configured(agents, agent_bin, make_config, log, config,
                     "agent #3 started [listener #3]")

    def value(key):
        return ask_value(port, key, timeout=30)

    value.port = port
    return value, log


@pytest.fixture
def servers():
    """Starts scripted servers for a test and stops them all at its end."""
    started = []

    def start(handle, **kwargs):
        server = ScriptedServer(handle, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def nginx(tmp_path):
    workdir = tmp_path / "nginx"
    workdir.mkdir()
    server, port = start_nginx(workdir, {"index.html": INDEX, "big.txt": b"x" * 70000,
                                         "10m.bin": b"m" * BIG, LONG_PATH: b"far down\n"})
    yield port, workdir / "access.log"
    server.stop()


def closed_port():
    return free_port()


def test_web_pages_from_nginx(net_agent, nginx):
    value, _ = net_agent
    nginx, _ = nginx
    page = value("web.page.get[127.0.0.1,index.html,%d]" % nginx)
    assert page.startswith("HTTP/1.1 200 OK\r\n"), page
    assert "\r\n\r\n" + INDEX.decode().rstrip("\n") == page[page.index("\r\n\r\n"):], page
    # The response is kept up to 65535 characters, status line and headers included.
    big = value("web.page.get[localhost,big.txt,%d]" % nginx)
    assert len(big) == 65535 and big.startswith("HTTP/1.1 200 OK") and big.endswith("x")
    # A path that already begins with a slash gives two, which nginx still serves.
    assert value("web.page.get[127.0.0.1,/index.html,%d]" % nginx).startswith("HTTP/1.1 200")
    assert value("web.page.get[127.0.0.1,missing,%d]" % nginx).startswith("HTTP/1.1 404")
    assert 0 < float(value("web.page.perf[127.0.0.1,index.html,%d]" % nginx)) < TIMEOUT
    regexp = "web.page.regexp[127.0.0.1,index.html,%d,%s]"
    assert value(regexp % (nginx, '"^HTTP/1\\.[01] ([0-9]+)",,\\1')) == "200"
    assert value(regexp % (nginx, '"^HTTP/1\\.[01] ([0-9]+)"')) == "HTTP/1.1 200"
    assert value(regexp % (nginx, '"status: (.*)$",10,<\\1>')) == "<OK here>"
    assert value(regexp % (nginx, "no such text")) == ""
    # An empty expression matches the empty text at the start of the first line.
    assert value(regexp % (nginx, "")) == ""
    assert value("net.tcp.service[http,127.0.0.1,%d]" % nginx) == "1"
    assert float(value("net.tcp.service.perf[http,,%d]" % nginx)) >= 0.0001


def access_lines(log, count):
    """The first `count` lines of nginx's access log, waiting for them a few seconds."""
    deadline = time.monotonic() + 5
    while True:
        lines = read_text(log).splitlines()
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def test_web_pages_are_read_to_the_end(net_agent, nginx):
    value, _ = net_agent
    nginx, log = nginx
    # Only the first 65535 characters are kept, but the whole 10 MB is taken from the server.
    page = value("web.page.get[127.0.0.1,10m.bin,%d]" % nginx)
    assert len(page) == 65535 and page.startswith("HTTP/1.1 200 OK") and page.endswith("m")
    assert 0 < float(value("web.page.perf[127.0.0.1,10m.bin,%d]" % nginx)) < TIMEOUT
    assert value("web.page.regexp[127.0.0.1,10m.bin,%d,^m{5}]" % nginx) == "mmmmm"
    assert access_lines(log, 3) == ["200 %d OK" % BIG] * 3
    # The longest path kept reaches a file 2047 characters down.
    far = value("web.page.get[127.0.0.1,%s,%d]" % (LONG_PATH, nginx))
    assert far.startswith("HTTP/1.1 200 OK\r\n") and far.endswith("\r\n\r\nfar down"), far[:200]


def serve_response(response, then_wait=0.0, rest=b""):
    """Answers the request with `response`, and after `then_wait` seconds with `rest`; then
    holds the connection open when `rest` is None, else closes it."""
    def handle(conn, server):
        conn.settimeout(5)
        conn.recv(65536)
        conn.sendall(response)
        if then_wait:
            server.stopping.wait(then_wait)
        if rest is None:
            server.stopping.wait(15)
        else:
            conn.sendall(rest)
    return handle


HELLO = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
CHUNKED = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3\r\nhel\r\n2;last=1\r\nlo\r\n0\r\n\r\n")


def test_web_page_ends_where_the_response_says(net_agent, servers):
    value, _ = net_agent
    by_length = servers(serve_response(HELLO, rest=None))
    chunked = servers(serve_response(CHUNKED, rest=None))
    # 70000 bytes at once and the rest two seconds later: the page takes those two seconds.
    first = b"HTTP/1.0 200 OK\r\n\r\n" + b"a" * (70000 - 19)
    slow_rest = servers(serve_response(first, then_wait=1.5, rest=b"b" * 30000))
    results = run_timed(value, ["web.page.get[127.0.0.1,,%d]" % by_length.port,
                                "web.page.perf[127.0.0.1,,%d]" % chunked.port,
                                "web.page.perf[127.0.0.1,,%d]" % slow_rest.port])
    (hello, hello_time), (chunked_perf, chunked_time), (slow_perf, _) = results
    # A server that keeps the connection after its whole response is not waited for.
    assert hello == HELLO.decode() and hello_time < TIMEOUT / 2, (hello, hello_time)
    assert 0 < float(chunked_perf) < TIMEOUT / 2 and chunked_time < TIMEOUT / 2
    assert 1.5 <= float(slow_perf) < TIMEOUT, slow_perf
    assert value("web.page.get[127.0.0.1,,%d]" % chunked.port) == CHUNKED.decode().rstrip("\r\n")
    assert value("web.page.get[127.0.0.1,,%d]" % slow_rest.port) == first[:65535].decode()


def test_web_page_parameters(net_agent):
    value, _ = net_agent
    port = closed_port()
    # A page that cannot be fetched is an empty text, not a failure.
    assert value("web.page.get[127.0.0.1,,%d]" % port) == ""
    assert float(value("web.page.perf[127.0.0.1,,%d]" % port)) == 0
    assert value("web.page.regexp[127.0.0.1,,%d,.]" % port) == ""
    for key in ["web.page.get", "web.page.get[]", "web.page.get[,index.html]",
                "web.page.get[localhost,,99999]", "web.page.get[localhost,,8x]",
                "web.page.get[localhost,,80,x]", "web.page.perf[localhost,,-1]",
                "web.page.regexp[localhost]", "web.page.regexp[localhost,,80]",
                "web.page.regexp[localhost,,80,x,2147483647]",
                "web.page.regexp[localhost,,80,x,1,2,3]",
                # CR or LF in host or path would add headers of the caller's choice.
                'web.page.get["127.0.0.1\rX-Injected: 1",,%d]' % port,
                'web.page.get[127.0.0.1,"a\rX-Injected: 1",%d]' % port]:
        assert value(key) == NOT_SUPPORTED, key
    # The request has no length limit of its own: a host this long is only a name that does not
    # resolve.
    assert value("web.page.get[%s,,%d]" % ("h" * 2010, port)) == ""
    # A line feed can only come in a framed request.
    data = ask(value.port, frame(b"web.page.get[127.0.0.1,\"a\nX-Injected: 1\",%d]" % port))
    assert parse_frame(data) == NOT_SUPPORTED.encode()


def serve_http_then(behaviour):
    def handle(conn, server):
        conn.settimeout(5)
        request = conn.recv(4096)
        with server.lock:
            server.received.append(request)
        behaviour(conn, server)
    return handle


def never_speak(conn, server):
    server.stopping.wait(15)


def trickle(conn, server):
    conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
    while not server.stopping.wait(0.1):
        conn.sendall(b"t")


def flood(conn, server):
    chunk = b"HTTP/1.1 200 OK\r\n\r\n" + b"f" * (1 << 20)
    try:
        for _ in range(10):
            conn.sendall(chunk)
    except OSError:
        pass


def cut_short(conn, server):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhalf an answ")


def run_timed(value, keys):
    """Evaluates the keys at once; returns [(value, seconds)]."""
    def one(key):
        started = time.monotonic()
        v = value(key)
        return v, time.monotonic() - started
    with ThreadPoolExecutor(max_workers=3) as pool:
        return list(pool.map(one, keys))


def test_web_page_misbehaving_servers(net_agent, servers):
    value, _ = net_agent
    silent = servers(serve_http_then(never_speak))
    slow = servers(serve_http_then(trickle))
    big = servers(serve_http_then(flood))
    cut = servers(serve_http_then(cut_short))
    (s_val, s_time), (t_val, t_time), (b_val, b_time) = run_timed(value, [
        "web.page.get[127.0.0.1,,%d]" % silent.port,
        "web.page.get[127.0.0.1,,%d]" % slow.port,
        "web.page.regexp[127.0.0.1,,%d,f+$]" % big.port])
    assert s_val == "" and s_time < TIMEOUT + 2
    # A page the time-out cuts before its end is no page, however much of it arrived.
    assert t_val == "" and TIMEOUT - 0.2 < t_time < TIMEOUT + 2, t_val
    assert float(value("web.page.perf[127.0.0.1,,%d]" % slow.port)) == 0
    # The first line, cut at the kept 1048575 characters, runs to the end of what is kept.
    assert b_val == "f" * (1048575 - len("HTTP/1.1 200 OK\r\n\r\n")) and b_time < TIMEOUT + 2
    assert len(value("web.page.get[127.0.0.1,,%d]" % big.port)) == 65535
    assert value("web.page.get[localhost,a/b?c=d,%d]" % cut.port) == \
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nhalf an answ"
    assert cut.received[-1] == (b"GET /a/b?c=d HTTP/1.1\r\nHost: localhost\r\n"
                                b"Connection: close\r\n\r\n")


def greeting(text, keep_open=True, quiet_for=4):
    """Sends `text`, then collects what the client answers until the client closes or has been
    quiet for `quiet_for` seconds."""
    def handle(conn, server):
        conn.sendall(text)
        if keep_open:
            server.recv_some(conn, timeout=quiet_for)
    return handle


@pytest.mark.parametrize("service, good, bad, goodbye", [
    ("smtp", b"220 mail ready\r\n", b"554 go away\r\n", b"QUIT\r\n"),
    ("ftp", b"220 ftp ready\r\n", b"421 busy\r\n", b"QUIT\n"),
    ("pop", b"+OK pop ready\r\n", b"-ERR no\r\n", b"QUIT\n"),
    ("nntp", b"200 news ready\r\n", b"502 no\r\n", b"QUIT\n"),
    ("imap", b"* OK imap ready\r\n", b"* BYE no\r\n", b"a1 LOGOUT\n"),
])
def test_service_greetings(net_agent, servers, service, good, bad, goodbye):
    value, log = net_agent
    ok = servers(greeting(good))
    refused = servers(greeting(bad))
    assert value("net.tcp.service[%s,127.0.0.1,%d]" % (service, ok.port)) == "1"
    assert value("net.tcp.service[%s,,%d]" % (service, refused.port)) == "0"
    perf = float(value("net.tcp.service.perf[%s,,%d]" % (service, ok.port)))
    assert 0.0001 <= perf < TIMEOUT
    assert float(value("net.tcp.service.perf[%s,,%d]" % (service, refused.port))) == 0
    # The goodbye follows a good greeting only.
    deadline = time.monotonic() + 5
    while len(ok.received) < 2 or len(refused.received) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert ok.received == [goodbye, goodbye]
    assert refused.received == [b"", b""]
    assert "TCP expect content error: expected [%s] received [%s" % (
        "220" if service in ("smtp", "ftp") else {"pop": "+OK", "nntp": "200",
                                                  "imap": "* OK"}[service],
        bad.decode().rstrip()) in read_text(log)


def test_tcp_port_and_service_parameters(net_agent, servers):
    value, _ = net_agent
    listening = servers(lambda conn, server: None)
    port = closed_port()
    cases = [
        ("net.tcp.port[,%d]" % listening.port, "1"),
        ("net.tcp.port[127.0.0.1,%d]" % listening.port, "1"),
        ("net.tcp.port[,%d]" % port, "0"),
        ("net.tcp.port[localhost,%d]" % port, "0"),
        ("net.tcp.port[,99999]", NOT_SUPPORTED),
        ("net.tcp.port[]", NOT_SUPPORTED),
        ("net.tcp.port[,1,2]", NOT_SUPPORTED),
        ("net.tcp.service[tcp,,%d]" % listening.port, "1"),
        ("net.tcp.service[tcp,127.0.0.1,%d]" % port, "0"),
        ("net.tcp.service[tcp]", NOT_SUPPORTED),
        ("net.tcp.service[tcp,,x]", NOT_SUPPORTED),
        ("net.tcp.service[ssh,,65536]", NOT_SUPPORTED),
        ("net.tcp.service[foo,,%d]" % listening.port, NOT_SUPPORTED),
        ("net.tcp.service[SSH,,%d]" % listening.port, NOT_SUPPORTED),
        ("net.tcp.service[]", NOT_SUPPORTED),
        ("net.tcp.service[tcp,,1,2]", NOT_SUPPORTED),
        ("net.tcp.service.perf[tcp,,%d]" % port, "0.000000"),
        ("net.tcp.service.perf[tcp]", NOT_SUPPORTED),
    ]
    for key, expected in cases:
        assert value(key) == expected, key
    assert float(value("net.tcp.service.perf[tcp,,%d]" % listening.port)) >= 0.0001


def test_ssh_against_sshd(net_agent, tmp_path):
    value, _ = net_agent
    server, port = start_sshd(tmp_path)
    try:
        assert value("net.tcp.service[ssh,127.0.0.1,%d]" % port) == "1"
        assert 0.0001 <= float(value("net.tcp.service.perf[ssh,,%d]" % port)) < TIMEOUT
    finally:
        server.stop()


def test_ssh_banners(net_agent, servers):
    value, _ = net_agent
    good = servers(greeting(b"Welcome\r\nSSH-1.99-Test_1.0\r\n"))
    no_line_end = servers(greeting(b"SSH-2.0-NoLineEnd"))
    silent = servers(lambda conn, server: server.stopping.wait(15))
    flood_server = servers(lambda conn, server: flood(conn, server))
    assert value("net.tcp.service[ssh,,%d]" % good.port) == "1"
    assert value("net.tcp.service[ssh,,%d]" % no_line_end.port) == "0"
    deadline = time.monotonic() + 5
    while len(good.received) < 1 or len(no_line_end.received) < 1:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # The agent answers with the server's own version.
    assert good.received == [b"SSH-1.99-yelvan_agent\r\n"]
    assert no_line_end.received == [b"0\n"]
    results = run_timed(value, ["net.tcp.service[ssh,,%d]" % silent.port,
                                "net.tcp.service[ssh,,%d]" % flood_server.port])
    for v, seconds in results:
        assert v == "0" and seconds < TIMEOUT + 3


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


def endless_negotiation(conn, server):
    try:
        while not server.stopping.is_set():
            conn.sendall(bytes([IAC, DO, 1, IAC, WILL, 1]) * 64)
            time.sleep(0.01)
    except OSError:
        pass


def test_telnet_dialogue(net_agent, servers):
    value, _ = net_agent
    negotiating = servers(greeting(bytes([IAC, DO, 3, IAC, DO, 1, IAC, WILL, 1, IAC, WONT, 5,
                                               IAC, DONT, 7, IAC, SB, 24, 1, ord(":"), IAC, SE,
                                               IAC, WILL, 3])
                                        + b"Welcome \xff\xff\xe9\r\nlogin:  "))
    assert value("net.tcp.service[telnet,127.0.0.1,%d]" % negotiating.port) == "1"
    deadline = time.monotonic() + 8
    while not negotiating.received:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # SUPPRESS-GO-AHEAD is agreed to, everything else refused; a WONT or DONT for an option that
    # is not in force is not answered.
    assert negotiating.received[0] == bytes([IAC, WILL, 3, IAC, WONT, 1, IAC, DONT, 1,
                                             IAC, DO, 3])
    no_colon = servers(greeting(b"Password"))
    closes = servers(greeting(b"login: ", keep_open=False))
    silent = servers(lambda conn, server: server.stopping.wait(15))
    endless = servers(endless_negotiation)
    # Text held in a subnegotiation is no prompt.
    sub_only = servers(greeting(b"text" + bytes([IAC, SB, 24, ord(":"), IAC, SE])))
    keys = ["net.tcp.service[telnet,,%d]" % s.port
            for s in (no_colon, closes, silent, endless, sub_only)]
    for v, seconds in run_timed(value, keys):
        assert v == "0" and seconds < TIMEOUT + 3
    assert float(value("net.tcp.service.perf[telnet,,%d]" % negotiating.port)) >= 0.0001


def ntp_reply(mode=4, stratum=2, receive_seconds=None, size=48):
    """A UDP handler answering each request with one reply of `size` bytes."""
    def handle(data, addr, sock):
        seconds = int(time.time()) + 2208988800 if receive_seconds is None else receive_seconds
        originate = data[40:48] if len(data) >= 48 else b"\0" * 8
        stamp = struct.pack("!II", seconds & 0xFFFFFFFF, 0x80000000)
        packet = bytes([0x20 | mode, stratum, 6, 0xEC]) + b"\0" * 20 + originate + stamp + stamp
        sock.sendto((packet + b"\0" * size)[:size], addr)
    return handle


def test_ntp_against_chronyd(net_agent, tmp_path):
    value, _ = net_agent
    server, port = start_chronyd(tmp_path)
    try:
        now = time.time()
        assert abs(int(value("net.tcp.service[ntp,127.0.0.1,%d]" % port)) - now) < 5
        assert abs(int(value("net.tcp.service[service.ntp,,%d]" % port)) - now) < 5
        assert 0.0001 <= float(value("net.tcp.service.perf[ntp,,%d]" % port)) < TIMEOUT
    finally:
        server.stop()


def test_ntp_replies(net_agent, servers):
    value, _ = net_agent
    # 2036 and later: seconds with the top bit clear belong to the next era.
    era1 = servers(ntp_reply(receive_seconds=16), udp=True)
    assert value("net.tcp.service[ntp,,%d]" % era1.port) == str((1 << 32) + 16 - 2208988800)
    late_era0 = servers(ntp_reply(receive_seconds=0xFFFFFFF0), udp=True)
    assert value("net.tcp.service[ntp,,%d]" % late_era0.port) == str(0xFFFFFFF0 - 2208988800)
    bad = [servers(ntp_reply(mode=3), udp=True), servers(ntp_reply(stratum=0), udp=True),
           servers(ntp_reply(size=47), udp=True), servers(ntp_reply(size=60), udp=True),
           servers(ntp_reply(receive_seconds=0), udp=True),
           servers(lambda data, addr, sock: None, udp=True)]
    keys = ["net.tcp.service[ntp,,%d]" % s.port for s in bad]
    keys.append("net.tcp.service[ntp,,%d]" % closed_port())
    for v, seconds in run_timed(value, keys):
        assert v == "0" and seconds < TIMEOUT + 3


def test_telnet_keeps_the_first_65536_bytes(agents, agent_bin, make_config, tmp_path, servers):
    # Without debug records: the dialogue writes several per byte at DebugLevel 4. The bytes come
    # one per receive call, which takes seconds under Wine: the servers wait long enough.
    log = tmp_path / "quiet.log"
    port = free_port()
    start_configured(agents, agent_bin, make_config, log,
                     {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
                      "DebugLevel": 3, "StartAgents": 2, "Timeout": 20},
                     "agent #2 started [listener #2]")
    fits = servers(greeting(b"x" * 65530 + b"login:", quiet_for=20))
    # The colon is byte 65537: dropped with the rest, so no prompt is seen.
    beyond = servers(greeting(b"x" * 65531 + b"login:", quiet_for=8))
    results = run_timed(lambda key: ask_value(port, key, timeout=40),
                        ["net.tcp.service[telnet,,%d]" % s.port for s in (fits, beyond)])
    assert [v for v, _ in results] == ["1", "0"]

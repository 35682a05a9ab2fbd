# net.dns and net.dns.record (and their older keys) on both binaries, asked through the ip
# parameter (an IPv4 or IPv6 address, or a name): records from dnsmasq, and from a responder of
# our own for what dnsmasq will not send (SOA, ANY with an AAAA record, long answers, answers that
# need TCP, compression loops, truncated records, silence). Under Wine the unmodified .exe also
# runs beside the dnsapi.dll double (tests/e2e/dnsapi_double), for the system's resolver on
# Windows 8 and later and before.
import shutil
import struct
import time

import pytest

from conftest import (Agent, _windows_binary, ask_value, free_port, read_text, start_configured,
                      wait_for)
from netservers import ScriptedServer, dns_address, start_dnsmasq

NOT_SUPPORTED = "YVN_NOTSUPPORTED"

DNSMASQ_RECORDS = [
    "host-record=a.test,192.0.2.1",
    "host-record=two.test,192.0.2.2",
    "host-record=two.test,192.0.2.3",
    "host-record=v6.test,2001:db8::1",
    "mx-host=mail.test,mx1.mail.test,10",
    'txt-record=txt.test,"v=1","x"',
    "srv-host=_ldap._tcp.srv.test,ldap.srv.test,389,1,2",
    "ptr-record=9.2.0.192.in-addr.arpa,ptr.test",
    "cname=alias.test,a.test",
]


@pytest.fixture
def dns_agent(agents, agent_bin, make_config, tmp_path):
    """A passive agent with Timeout=5: value(key) is its answer, value.log its log file."""
    log = tmp_path / "agent.log"
    port = free_port()
    config = {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
              "Hostname": "e2e-dns", "DebugLevel": 4, "StartAgents": 2, "Timeout": 5}
    start_configured(agents, agent_bin, make_config, log, config,
                     "agent #2 started [listener #2]")

    def value(key):
        return ask_value(port, key, timeout=30)

    value.log = log
    return value


def line(name, type_name, data=None):
    text = "%-20s %-8s" % (name, type_name)
    return text if data is None else text + " " + data


def test_records_from_dnsmasq(dns_agent, tmp_path):
    value = dns_agent
    server, ip = start_dnsmasq(tmp_path, DNSMASQ_RECORDS)
    try:
        cases = [
            ("net.dns.record[%s,a.test,A]", line("a.test", "A", "192.0.2.1")),
            ("net.tcp.dns.query[%s,a.test,a,1,1]", line("a.test", "A", "192.0.2.1")),
            ("net.dns.record[%s,mail.test,mx]", line("mail.test", "MX", "10 mx1.mail.test")),
            ("net.dns.record[%s,txt.test,TXT]", line("txt.test", "TXT", '"v=1 x"')),
            ("net.dns.record[%s,_ldap._tcp.srv.test,SRV]",
             line("_ldap._tcp.srv.test", "SRV", "1 2 389 ldap.srv.test")),
            ("net.dns.record[%s,9.2.0.192.in-addr.arpa,PTR]",
             line("9.2.0.192.in-addr.arpa", "PTR", "ptr.test")),
            ("net.dns.record[%s,alias.test,CNAME]", line("alias.test", "CNAME", "a.test")),
            ("net.dns.record[%s,alias.test,A]",
             line("alias.test", "CNAME", "a.test") + "\n" + line("a.test", "A", "192.0.2.1")),
            # A name without records of the type is an answered query.
            ("net.dns.record[%s,a.test,MX]", ""),
            ("net.dns.record[%s,v6.test,A]", ""),
            ("net.dns[%s,a.test,MX]", "1"),
            ("net.dns[%s,a.test,A]", "1"),
            ("net.tcp.dns[%s,a.test,A,5,3]", "1"),
            ("net.dns[%s,nosuch.test,A]", "0"),
            ("net.dns.record[%s,nosuch.test,A]", NOT_SUPPORTED),
            ("net.dns.record[%s,a.test,AAAA]", NOT_SUPPORTED),
            ("net.dns.record[%s,a.test,WKS]", NOT_SUPPORTED),
            ("net.dns[%s,a.test,A,0]", NOT_SUPPORTED),
            ("net.dns[%s,a.test,A,1,0]", NOT_SUPPORTED),
            ("net.dns[%s,a.test,A,1,2147483648]", NOT_SUPPORTED),
            ("net.dns[%s,a.test,A,1,1,x]", NOT_SUPPORTED),
        ]
        wrong = [(key, value(key % ip), expected) for key, expected in cases]
        bad = [w for w in wrong if w[1] != w[2]]
        assert not bad, "\n".join(map(repr, bad))
        two = value("net.dns.record[%s,two.test,A]" % ip)
        assert sorted(two.split("\n")) == [line("two.test", "A", "192.0.2.2"),
                                            line("two.test", "A", "192.0.2.3")]
        assert value("net.dns[not.an.address,a.test,A]") == NOT_SUPPORTED
        assert value("net.dns[%s.1,a.test,A]" % ip) == NOT_SUPPORTED
    finally:
        server.stop()
    # No cache stands in for a server that has stopped.
    started = time.monotonic()
    assert value("net.dns[%s,a.test,A,1,1]" % ip) == "0"
    assert value("net.dns.record[%s,a.test,A,1,1]" % ip) == NOT_SUPPORTED
    assert time.monotonic() - started < 15


def dns_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def rr(rtype, rdata, owner=b"\xc0\x0c"):
    return owner + struct.pack("!HHIH", rtype, 1, 60, len(rdata)) + rdata


LONG_NAME = ".".join(["l" * 60, "o" * 60, "n" * 60, "g" * 50, "test"])


def answers(qname, qtype):
    """(answer records, answer count override) for a question, or None for NXDOMAIN."""
    if qname == "soa.test":
        rdata = dns_name("ns.soa.test") + dns_name("admin.soa.test") + struct.pack(
            "!IIIII", 2024, 3600, 600, 86400, 300)
        return [rr(6, rdata)], None
    if qname == "any.test":
        return [rr(1, bytes([192, 0, 2, 7])), rr(28, bytes(15) + b"\1")], None
    if qname == "mx.test":
        return [rr(15, struct.pack("!H", 10) + b"\x03mx1\xc0\x0c")], None
    if qname == "_sip._udp.mx.test":
        return [rr(33, struct.pack("!HHH", 5, 7, 5060) + b"\x03sip\xc0\x0c")], None
    if qname == "ptr.mx.test":
        return [rr(12, b"\xc0\x0c"), rr(5, b"\x01c\xc0\x0c")], None
    if qname == "hinfo.test":
        return [rr(13, b"\x03cpu\x02os"), rr(10, b"abcde")], None
    if qname == LONG_NAME:
        return [rr(1, bytes([192, 0, 2, i])) for i in range(12)], None
    if qname == "loop.test":
        # The record's name points at itself.
        return [b"\xc0\x1a" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes(4)], None
    if qname == "cname-loop.test":
        # The data starts after the header, the question and the record's fixed part; its name
        # ends in a pointer back to its own first label.
        start = 12 + len(dns_name(qname)) + 4 + 12
        return [rr(5, b"\x03abc" + struct.pack("!H", 0xC000 | start))], None
    if qname == "trunc.test":
        return [rr(1, bytes([192, 0, 2, 1]))[:-2]], None
    if qname == "count.test":
        return [rr(1, bytes([192, 0, 2, 1]))], 3
    if qname == "big.test":
        return [rr(16, bytes([30]) + b"%02d" % i + b"t" * 28) for i in range(25)], None
    return None


def reply_to(data, tcp=False):
    """The responder's reply to a query, or None for no reply."""
    if len(data) < 12:
        return None
    ident, _, qdcount = struct.unpack("!HHH", data[:6])
    pos, labels = 12, []
    while pos < len(data) and data[pos]:
        labels.append(data[pos + 1:pos + 1 + data[pos]].decode("ascii", "replace"))
        pos += 1 + data[pos]
    question = data[12:pos + 5]
    qtype = struct.unpack("!H", data[pos + 1:pos + 3])[0]
    qname = ".".join(labels).lower()
    if qname == "big.test" and not tcp:
        # Too much for a datagram: only the header and question, marked truncated.
        return struct.pack("!HHHHHH", ident, 0x8780, 1, 0, 0, 0) + question
    found = answers(qname, qtype)
    if found is None:
        return struct.pack("!HHHHHH", ident, 0x8183, 1, 0, 0, 0) + question
    records, count = found
    header = struct.pack("!HHHHHH", ident, 0x8580, 1, count or len(records), 0, 0)
    return header + question + b"".join(records)


def respond(data, addr, sock):
    reply = reply_to(data)
    if reply is not None:
        sock.sendto(reply, addr)


def respond_over_tcp(conn, server):
    """One query over TCP: each message behind its length in two bytes."""
    data = b""
    while len(data) < 2 or len(data) < 2 + struct.unpack("!H", data[:2])[0]:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    with server.lock:
        server.received.append(data)
    reply = reply_to(data[2:], tcp=True)
    conn.sendall(struct.pack("!H", len(reply)) + reply)


def test_answers_dnsmasq_does_not_send(dns_agent):
    value = dns_agent
    ip = dns_address()
    server = ScriptedServer(respond, udp=True, host=ip, port=53)
    try:
        assert value("net.dns.record[%s,soa.test]" % ip) == line(
            "soa.test", "SOA", "ns.soa.test admin.soa.test 2024 3600 600 86400 300")
        # An AAAA record has no data of its own in the text.
        assert value("net.dns.record[%s,any.test,ANY]" % ip) == (
            line("any.test", "A", "192.0.2.7") + "\n" + line("any.test", "T_28"))
        assert value("net.dns.record[%s,mx.test,MX]" % ip) == line("mx.test", "MX",
                                                                     "10 mx1.mx.test")
        assert value("net.dns.record[%s,_sip._udp.mx.test,SRV]" % ip) == line(
            "_sip._udp.mx.test", "SRV", "5 7 5060 sip._sip._udp.mx.test")
        assert value("net.dns.record[%s,ptr.mx.test,PTR]" % ip) == (
            line("ptr.mx.test", "PTR", "ptr.mx.test") + "\n" +
            line("ptr.mx.test", "CNAME", "c.ptr.mx.test"))
        assert value("net.dns.record[%s,hinfo.test,HINFO]" % ip) == (
            line("hinfo.test", "HINFO", '"cpu" "os"') + "\n" + line("hinfo.test", "NULL", "len:5"))
        long_text = value("net.dns.record[%s,%s,A]" % (ip, LONG_NAME))
        assert len(long_text) == 2047
        assert long_text.startswith(line(LONG_NAME, "A", "192.0.2.0") + "\n")
        for name in ("loop.test", "cname-loop.test", "trunc.test", "count.test"):
            assert value("net.dns[%s,%s,A,1,1]" % (ip, name)) == "0", name
            assert value("net.dns.record[%s,%s,A,1,1]" % (ip, name)) == NOT_SUPPORTED, name
    finally:
        server.stop()


def test_server_that_never_answers_is_given_up_within_timeout(dns_agent):
    value = dns_agent
    ip = dns_address()
    server = ScriptedServer(lambda data, addr, sock: None, udp=True, host=ip, port=53)
    try:
        # The item's time-out and count would wait 30 s; the agent's Timeout (5 s) bounds them.
        for key, expected in (("net.dns[%s,a.test,A,10,3]", "0"),
                              ("net.dns.record[%s,a.test,A,10,3]", NOT_SUPPORTED)):
            started = time.monotonic()
            assert value(key % ip) == expected, key
            assert time.monotonic() - started < 7, key
    finally:
        server.stop()


MX_LINE = line("mx.test", "MX", "10 mx1.mx.test")


# dnsmasq on port 53 of ::1 and 127.0.0.1, addresses every run shares: the tests of this group
# run one at a time.
@pytest.mark.xdist_group(name="loopback-dns-port")
def test_server_by_ipv6_address_or_name(dns_agent, tmp_path):
    value = dns_agent
    server, _ = start_dnsmasq(tmp_path, DNSMASQ_RECORDS, addresses=["::1", "127.0.0.1"])
    try:
        # A name is looked up through the system's resolver; "localhost" is one of the two.
        for ip in ("::1", "0:0:0:0:0:0:0:1", "localhost"):
            assert value("net.dns.record[%s,mail.test,MX]" % ip) == line(
                "mail.test", "MX", "10 mx1.mail.test"), ip
            assert value("net.dns[%s,a.test,A]" % ip) == "1", ip
            assert value("net.dns[%s,nosuch.test,A]" % ip) == "0", ip
    finally:
        server.stop()
    # A name that does not resolve fails the item, and the log says why.
    assert value("net.dns[nosuch.invalid,mail.test,MX]") == NOT_SUPPORTED
    assert value("net.dns.record[nosuch.invalid,mail.test]") == NOT_SUPPORTED
    assert read_text(value.log).count('Cannot resolve DNS server "nosuch.invalid": ') == 2


def test_answer_too_long_for_a_datagram_comes_over_tcp(dns_agent):
    value = dns_agent
    ip = dns_address()
    udp = ScriptedServer(respond, udp=True, host=ip, port=53)
    tcp = ScriptedServer(respond_over_tcp, host=ip, port=53)
    try:
        text = value("net.dns.record[%s,big.test,TXT]" % ip)
        assert text.split("\n")[:2] == [line("big.test", "TXT", '"00%s"' % ("t" * 28)),
                                        line("big.test", "TXT", '"01%s"' % ("t" * 28))], text
        assert len(text.split("\n")) == 25
        assert len(tcp.received) == 1
    finally:
        udp.stop()
        tcp.stop()


# The dnsapi.dll doubles: with DnsQueryEx and DnsCancelQuery, and without them (before Windows 8).
DOUBLES = _windows_binary().parent / "test_doubles"
DOUBLE_TIMEOUT = 2


class DnsDoubledAgent(Agent):
    """A copy of the Windows agent with a dnsapi.dll double beside it, chosen over Wine's own
    library; the double answers by the lines of write_script() and lists the calls it got."""

    def __init__(self, directory, variant):
        directory.mkdir()
        exe = directory / _windows_binary().name
        shutil.copy2(_windows_binary(), exe)
        shutil.copy2(DOUBLES / variant / "dnsapi.dll", directory / "dnsapi.dll")
        self.script = directory / "dnsapi_script.txt"
        self.calls_file = directory / "dnsapi_calls.txt"
        super().__init__("windows", exe)

    def env(self):
        env = super().env()
        env["YVN_WINEDLLOVERRIDES"] = "dnsapi=n"
        return env

    def write_script(self, lines):
        self.script.write_text("".join("\t".join(map(str, fields)) + "\n" for fields in lines))

    def calls(self):
        return [c.split("\t") for c in read_text(self.calls_file).splitlines()]


def doubled_agent(variant, tmp_path, agents, lines):
    """The doubled agent running passively with Timeout=2; returns (agent, value of key)."""
    if not _windows_binary().exists() or not (DOUBLES / variant / "dnsapi.dll").exists():
        pytest.skip("the Windows build with its dnsapi.dll doubles is not built")
    agent = DnsDoubledAgent(tmp_path / variant, variant)
    agent.write_script(lines)
    log = tmp_path / "doubled.log"
    port = free_port()
    conf = tmp_path / "doubled.conf"
    conf.write_text("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nStartAgents=2\n"
                    "Timeout=%d\nDebugLevel=4\nLogFile=%s\n"
                    % (port, DOUBLE_TIMEOUT, agent.native_path(log)))
    running = agents.start(agent, ["-c", agent.native_path(conf)])
    wait_for(lambda: "agent #2 started" in read_text(log) or running.proc.poll() is not None,
             what="the doubled agent to start")
    assert running.proc.poll() is None, read_text(log)
    return agent, lambda key: ask_value(port, key, timeout=30)


def timed(value, key):
    started = time.monotonic()
    return value(key), time.monotonic() - started


def test_windows_8_query_is_cancelled_at_the_timeout(tmp_path, agents, wine_ready):
    ip = dns_address()
    agent, value = doubled_agent("dnsapi", tmp_path, agents, [
        ("silent.test", "silent", 0, 0),
        ("late.test", "answer", 4000, 0, "192.0.2.8"),
        ("answer.test", "answer", 100, 0, "192.0.2.9"),
        ("sync.test", "sync", 0, 9003),
        ("norecords.test", "answer", 0, 9501),
    ])
    for key in ("net.dns[,silent.test,A]", "net.dns.record[,late.test,A]"):
        v, seconds = timed(value, key)
        assert v in ("0", NOT_SUPPORTED) and DOUBLE_TIMEOUT - 0.2 < seconds < DOUBLE_TIMEOUT + 1.5
    assert value("net.dns.record[,answer.test,A]") == line("answer.test", "A", "192.0.2.9")
    assert value("net.dns[,sync.test,A]") == "0"
    assert value("net.dns.record[,norecords.test,MX]") == ""
    # The item's server goes to the system with port 53, IPv4 and IPv6 alike.
    assert value("net.dns.record[%s,answer.test,A]" % ip) == line("answer.test", "A", "192.0.2.9")
    assert value("net.dns[::1,answer.test,MX]") == "1"
    assert value("agent.ping") == "1"
    # Every cancelled query is completed by the system and its records released.
    wait_for(lambda: sum(c[0] == "completed" for c in agent.calls()) == 6, timeout=10,
             what="the completions")
    calls = agent.calls()
    assert not [c for c in calls if c[0] in ("invalid", "DnsQuery_W")], calls
    queries = [c[1:] for c in calls if c[0] == "DnsQueryEx"]
    assert queries == [["silent.test", "1", "8", "none"], ["late.test", "1", "8", "none"],
                       ["answer.test", "1", "8", "none"], ["sync.test", "1", "8", "none"],
                       ["norecords.test", "15", "8", "none"],
                       ["answer.test", "1", "8", "2 %s 53" % ip],
                       ["answer.test", "15", "8", "23 0:0:0:0:0:0:0:1 53"]], calls
    assert [c[1] for c in calls if c[0] == "cancel"] == ["silent.test", "late.test"]
    completed = {c[1]: c[2] for c in calls if c[0] == "completed"}
    assert completed["silent.test"] == completed["late.test"] == "1223", calls
    freed = [c for c in calls if c[0] == "freed"]
    assert sum(int(c[1]) for c in freed) == 3, calls


def test_before_windows_8_the_system_query_is_left_at_the_timeout(tmp_path, agents, wine_ready):
    ip = dns_address()
    responder = ScriptedServer(respond, udp=True, host=ip, port=53)
    try:
        agent, value = doubled_agent("dnsapi_before_8", tmp_path, agents, [
            ("slow.test", "answer", 4000, 0, "192.0.2.7"),
            ("answer.test", "answer", 0, 0, "192.0.2.9"),
        ])
        v, seconds = timed(value, "net.dns.record[,slow.test,A]")
        assert v == NOT_SUPPORTED and DOUBLE_TIMEOUT - 0.2 < seconds < DOUBLE_TIMEOUT + 1.5
        assert value("net.dns.record[,answer.test,A]") == line("answer.test", "A", "192.0.2.9")
        # A server the item names is asked by the agent itself.
        assert value("net.dns.record[%s,mx.test,MX]" % ip) == MX_LINE
        assert value("agent.ping") == "1"
        # The query given up on ends in its own time and its records are released.
        wait_for(lambda: sum(c[0] == "freed" for c in agent.calls()) == 2, timeout=10,
                 what="the slow query's end")
        calls = agent.calls()
        assert [c[1:] for c in calls if c[0] == "DnsQuery_W"] == [
            ["slow.test", "1", "8", "none"], ["answer.test", "1", "8", "none"]], calls
        assert not [c for c in calls if c[0] == "invalid"], calls
    finally:
        responder.stop()

# Active checks over TLS, against independent servers: Python's ssl (tools/fake_active_server.py)
# with certificates, openssl s_server with pre-shared keys. Each run has one server per case,
# each served by its own active-checks thread: the good ones get the list request and values,
# the others are refused by the agent with a clear warning and never see a request.
import json
import re

import pytest

from conftest import free_port, read_text, wait_for
from test_active import FakeServer
from tls_peers import (PSK_IDENTITY, REFUSED_CERTS, PskActiveServer, certs,  # noqa: F401
                       subject_refused)

PREFIX = r"^ *\d+:\d{8}:\d{6}\.\d{3} "
STARTUP = 40
PING = [{"key": "agent.ping", "delay": 1, "lastlogsize": 0, "mtime": 0}]
UPDATE_FAILS = "active check configuration update from [127.0.0.1:%d] started to fail (%s)"


def tls_server(directory, name, certs, cert):
    """tools/fake_active_server.py presenting `cert` (None: plain text) and asking for a client
    certificate from the test CA."""
    extra = []
    if cert:
        extra = ["--tls-cert", str(certs.path(cert + ".crt")),
                 "--tls-key", str(certs.path(cert + ".key")), "--tls-ca", str(certs.path("ca.crt"))]
    return FakeServer(directory, name, PING, extra_args=extra)


@pytest.fixture
def stoppers():
    started = []
    yield started
    for s in reversed(started):
        s.stop()


def start_agent(agent_bin, tmp_path, ports, stoppers, **params):
    log = tmp_path / ("agent-%s.log" % agent_bin.kind)
    values = {"Hostname": "e2e-host", "StartAgents": 0, "BufferSend": 1, "Timeout": 3,
              "ServerActive": ",".join("127.0.0.1:%d" % p for p in ports),
              "LogFile": agent_bin.native_path(log)}
    values.update(params)
    config = tmp_path / ("agent-%s.conf" % agent_bin.kind)
    config.write_text("".join("%s=%s\n" % item for item in values.items()))
    running = agent_bin.start(["-c", agent_bin.native_path(config)])

    class Stopper:
        def stop(self):
            if running.proc.poll() is None:
                status, _, err = running.stop()
                assert status == 0, err

    stoppers.append(Stopper())
    return running, log


def logged(log, message):
    return len(re.findall(PREFIX + re.escape(message), read_text(log), re.MULTILINE))


def cert_params(agent_bin, certs, **more):
    params = {"TLSConnect": "cert", "TLSCAFile": agent_bin.native_path(certs.path("ca.crt")),
              "TLSCRLFile": agent_bin.native_path(certs.path("ca.crl")),
              "TLSCertFile": agent_bin.native_path(certs.path("client.crt")),
              "TLSKeyFile": agent_bin.native_path(certs.path("client.key"))}
    params.update(more)
    return params


# Server certificate -> what the agent says about it (None: served).
CERT_CASES = [
    ("server", None),
    ("expired", REFUSED_CERTS["expired"]),
    ("revoked", REFUSED_CERTS["revoked"]),
    ("rogue", REFUSED_CERTS["rogue"]),
    ("other", subject_refused("O=Yelvan Tests,CN=other", "O=Yelvan Tests,CN=server")),
    # A server that does not speak TLS: the handshake waits for its answer until Timeout.
    (None, "TLS handshake failed: "),
]


def test_certificates(agent_bin, certs, tmp_path, stoppers):
    servers = []
    for n, (cert, _) in enumerate(CERT_CASES):
        server = tls_server(tmp_path, "s%d" % n, certs, cert)
        stoppers.append(server)
        servers.append(server)
    running, log = start_agent(agent_bin, tmp_path, [s.port for s in servers], stoppers,
                               **cert_params(agent_bin, certs,
                                             TLSServerCertSubject="O=Yelvan Tests,CN=server"))
    good = servers[0]
    wait_for(lambda: [v for m in good.messages("agent data") for v in m["data"]],
             timeout=STARTUP, what="values over TLS")
    assert good.messages("active checks")[0]["host"] == "e2e-host"
    values = [v for m in good.messages("agent data") for v in m["data"]]
    assert {(v["key"], v["value"]) for v in values} == {("agent.ping", "1")}
    for server, (cert, message) in zip(servers[1:], CERT_CASES[1:]):
        expected = UPDATE_FAILS[:UPDATE_FAILS.index("(")] % server.port + "(" + message
        wait_for(lambda: expected in read_text(log), timeout=15, what=expected)
        assert logged(log, expected) == 1, read_text(log)
        # Nothing was asked of the refused servers, so nothing could be answered.
        assert server.messages("active checks") == [], cert
    assert running.proc.poll() is None


def test_pre_shared_key(agent_bin, certs, tmp_path, stoppers):
    def answer(request):
        if json.loads(request).get("request") == "agent data":
            return b'{"response":"success","info":"processed"}'
        return json.dumps({"response": "success", "data": PING}).encode()

    good = PskActiveServer(free_port(), certs.psk_hex, answer)
    stoppers.append(good)
    wrong = PskActiveServer(free_port(), "ab" * 32, answer)
    stoppers.append(wrong)
    # A server with certificates only offers nothing the key could agree on.
    cert_only = tls_server(tmp_path, "cert-only", certs, "server")
    stoppers.append(cert_only)
    key_file = tmp_path / "agent.psk"
    key_file.write_text(certs.psk_hex + "\n")
    key_file.chmod(0o600)
    running, log = start_agent(agent_bin, tmp_path, [good.port, wrong.port, cert_only.port],
                               stoppers, TLSConnect="psk", TLSPSKIdentity=PSK_IDENTITY,
                               TLSPSKFile=agent_bin.native_path(key_file))
    wait_for(lambda: any(b'"agent data"' in r for r in good.requests), timeout=STARTUP,
             what="values over TLS with the key")
    first = json.loads(good.requests[0])
    assert first["request"] == "active checks" and first["host"] == "e2e-host"
    data = [json.loads(r) for r in good.requests if b'"agent data"' in r]
    assert {(v["key"], v["value"]) for m in data for v in m["data"]} == {("agent.ping", "1")}
    for server in (wrong, cert_only):
        expected = UPDATE_FAILS[:UPDATE_FAILS.index("(")] % server.port + "(TLS handshake failed: "
        wait_for(lambda: expected in read_text(log), timeout=15, what=expected)
    assert wrong.requests == [] and cert_only.messages("active checks") == []
    # The key is in no record, at any level.
    assert certs.psk_hex not in read_text(log)
    assert running.proc.poll() is None


def test_plain_agent_and_tls_server(agent_bin, certs, tmp_path, stoppers):
    server = tls_server(tmp_path, "tls", certs, "server")
    stoppers.append(server)
    running, log = start_agent(agent_bin, tmp_path, [server.port], stoppers)
    wait_for(lambda: server.messages(), timeout=STARTUP, what="the server's record")
    assert "tls_error" in server.messages()[0], server.messages()
    expected = UPDATE_FAILS[:UPDATE_FAILS.index("(")] % server.port
    wait_for(lambda: expected in read_text(log), timeout=15, what=expected)
    assert server.messages("active checks") == []
    assert running.proc.poll() is None

# Passive checks over TLS, against independent clients: openssl s_client with pre-shared keys,
# Python's ssl with certificates (and tools/yvn_get.py on both). The listener tells TLS from plain
# requests by the first byte, takes only the kinds of TLSAccept, refuses every other peer with a
# debug record and evaluates nothing for it; peers that stall in the handshake are dropped at
# their deadline while others are answered.
import re
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import ask, free_port, parse_frame, read_text, start_configured, wait_for
from test_passive_idle import (ANSWERED_WITHIN, CLOSE_SLACK, TIMEOUT, Holders,
                               assert_answered_and_closed_in_time, poll_pings,
                               raise_descriptor_limit)
from tls_peers import (PSK_IDENTITY, REFUSED_CERTS, cert_client, certs,  # noqa: F401
                       psk_client, subject_refused)

REPO = Path(__file__).resolve().parents[2]
YVN_GET = REPO / "tools" / "yvn_get.py"
PING = b"agent.ping\n"
# The first bytes of a TLS client hello with a pre-shared key (openssl s_client), cut short.
PARTIAL_HELLO = (REPO / "fuzz" / "corpus" / "tls_handshake" / "psk_hello").read_bytes()[2:66]


def start_agent(agents, agent_bin, make_config, tmp_path, **params):
    port = free_port()
    log = tmp_path / "agent.log"
    values = {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
              "Hostname": "e2e-host", "StartAgents": 3, "Timeout": TIMEOUT, "DebugLevel": 4}
    values.update(params)
    start_configured(agents, agent_bin, make_config, log, values, "agent #3 started [listener #3]")
    return port, log


def key_params(agent_bin, certs, tmp_path, accept):
    key_file = tmp_path / "agent.psk"
    key_file.write_text(certs.psk_hex + "\n")
    key_file.chmod(0o600)
    return {"TLSAccept": accept, "TLSPSKIdentity": PSK_IDENTITY,
            "TLSPSKFile": agent_bin.native_path(key_file)}


def cert_params(agent_bin, certs, accept, **more):
    params = {"TLSAccept": accept, "TLSCAFile": agent_bin.native_path(certs.path("ca.crt")),
              "TLSCRLFile": agent_bin.native_path(certs.path("ca.crl")),
              "TLSCertFile": agent_bin.native_path(certs.path("server.crt")),
              "TLSKeyFile": agent_bin.native_path(certs.path("server.key"))}
    params.update(more)
    return params


def requested(log):
    return len(re.findall(r"Requested \[", read_text(log)))


def refused(log, reason):
    return "Process listener error: " + reason in read_text(log)


def test_pre_shared_key(agents, agent_bin, make_config, tmp_path, certs):
    port, log = start_agent(agents, agent_bin, make_config, tmp_path,
                            **key_params(agent_bin, certs, tmp_path, "psk"))
    assert parse_frame(psk_client(port, PING, certs.psk_hex)) == b"1"
    assert requested(log) == 1
    # A wrong key, a wrong identity and a plain request: refused, nothing evaluated.
    assert psk_client(port, PING, "cd" * 32) == b""
    assert psk_client(port, PING, certs.psk_hex, identity="someone-else") == b""
    assert ask(port, PING) == b""
    wait_for(lambda: refused(log, "connection from \"127.0.0.1\" rejected: unencrypted "
                                  "connections are not accepted"), timeout=5,
             what="the plain request's refusal")
    assert len(re.findall(r"Process listener error: TLS handshake failed: ", read_text(log))) == 2
    assert requested(log) == 1
    # The key is in no record, even at the debug level.
    assert certs.psk_hex not in read_text(log)
    # yvn_get.py with the key, through openssl s_client.
    key_file = tmp_path / "agent.psk"
    out = subprocess.run([sys.executable, str(YVN_GET), "-p", str(port), "--tls-connect", "psk",
                          "--tls-psk-identity", PSK_IDENTITY, "--tls-psk-file", str(key_file),
                          "agent.ping"], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, "1\n"), out.stderr


# Client certificate -> what the agent says about it (None: served).
CERT_CASES = [
    ("client", None),
    (None, "TLS handshake failed: "),
    ("expired", REFUSED_CERTS["expired"]),
    ("revoked", REFUSED_CERTS["revoked"]),
    ("rogue", REFUSED_CERTS["rogue"]),
    ("other", subject_refused("O=Yelvan Tests,CN=other", "O=Yelvan Tests,CN=client")),
]


def test_certificates(agents, agent_bin, make_config, tmp_path, certs):
    port, log = start_agent(agents, agent_bin, make_config, tmp_path,
                            **cert_params(agent_bin, certs, "cert",
                                          TLSServerCertSubject="O=Yelvan Tests,CN=client"))
    for cert, reason in CERT_CASES:
        if reason is None:
            assert parse_frame(cert_client(port, PING, certs, cert)) == b"1"
            continue
        try:
            got = cert_client(port, PING, certs, cert)
        except (ssl.SSLError, OSError):
            got = b""
        assert got == b"", cert
        wait_for(lambda: refused(log, reason), timeout=5, what=reason)
    assert requested(log) == 1
    # The agent's certificate is checked by the client too: one from another CA is refused.
    with pytest.raises(ssl.SSLError):
        cert_client(port, PING, certs, "client", ca="rogue-ca.crt")
    out = subprocess.run([sys.executable, str(YVN_GET), "-p", str(port), "--tls-connect", "cert",
                          "--tls-ca-file", str(certs.path("ca.crt")),
                          "--tls-cert-file", str(certs.path("client.crt")),
                          "--tls-key-file", str(certs.path("client.key")), "agent.ping"],
                         capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, "1\n"), out.stderr


def test_site_moving_host_by_host(agents, agent_bin, make_config, tmp_path, certs):
    params = key_params(agent_bin, certs, tmp_path, "unencrypted,psk")
    params.update(cert_params(agent_bin, certs, "unencrypted,psk,cert"))
    port, log = start_agent(agents, agent_bin, make_config, tmp_path, **params)
    assert parse_frame(ask(port, PING)) == b"1"
    assert parse_frame(psk_client(port, PING, certs.psk_hex)) == b"1"
    assert parse_frame(cert_client(port, PING, certs)) == b"1"
    assert requested(log) == 3


def test_tls_peer_where_only_plain_is_accepted(agents, agent_bin, make_config, tmp_path, certs):
    port, log = start_agent(agents, agent_bin, make_config, tmp_path, TLSAccept="unencrypted")
    assert psk_client(port, PING, certs.psk_hex) == b""
    wait_for(lambda: refused(log, "connection from \"127.0.0.1\" rejected: TLS connections are "
                                  "not accepted"), timeout=5, what="the TLS peer's refusal")
    assert parse_frame(ask(port, PING)) == b"1"
    assert requested(log) == 1


@pytest.mark.xdist_group("passive-idle")
@pytest.mark.parametrize("count", [50, 1000])
def test_stalled_handshakes_are_dropped_at_their_deadline(agents, agent_bin, make_config,
                                                          tmp_path, certs, count):
    raise_descriptor_limit(2 * count + 256)
    params = key_params(agent_bin, certs, tmp_path, "unencrypted,psk")
    params["DebugLevel"] = 3
    port, log = start_agent(agents, agent_bin, make_config, tmp_path, **params)
    holders = Holders(port, count, PARTIAL_HELLO)
    try:
        if count >= 1000:
            # Connections opened at once queue in the system ahead of the first ping.
            settle_end = time.monotonic() + 1
            while time.monotonic() < settle_end:
                begin = time.monotonic()
                ask(port, PING)
                if time.monotonic() - begin <= ANSWERED_WITHIN:
                    break
        latencies = poll_pings(port, TIMEOUT + CLOSE_SLACK)
        # A TLS client is answered meanwhile too.
        assert parse_frame(psk_client(port, PING, certs.psk_hex)) == b"1"
        wait_for(lambda: len(holders.closed) == count, timeout=5,
                 what="every stalled handshake to be dropped")
    finally:
        holders.close()
    assert_answered_and_closed_in_time(latencies, holders)

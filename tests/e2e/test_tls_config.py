# The TLS settings at start: values, the settings each named kind needs, key and certificate files
# that cannot be used, and key files others may read. Key material never shows in any output.
import pytest

from tls_peers import PSK_IDENTITY, certs  # noqa: F401 (fixture)
from test_config import VALID, assert_accepted, assert_refused, service_check


@pytest.mark.parametrize("line, message", [
    ("TLSConnect=tls", "wrong value of [TLSConnect] in config file [%s]: \"tls\" is not "
                       "unencrypted, psk or cert"),
    ("TLSConnect=PSK", "wrong value of [TLSConnect] in config file [%s]: \"PSK\" is not "
                       "unencrypted, psk or cert"),
    ("TLSAccept=psk , ssl", "wrong value of [TLSAccept] in config file [%s]: \"psk,ssl\" is not "
                            "a list of unencrypted, psk and cert"),
    ("TLSAccept=", "wrong value of [TLSAccept] in config file [%s]: \"\" is not a list of "
                   "unencrypted, psk and cert"),
])
def test_wrong_values_in_every_mode(agent_bin, make_config, run_agent, line, message):
    config = make_config(VALID + line + "\n")
    assert_refused(agent_bin, run_agent(["-c", config, "-t", "agent.ping"]), message % config)


def key_file(tmp_path, text, name="agent.psk", mode=0o600):
    path = tmp_path / name
    path.write_text(text)
    path.chmod(mode)
    return path


@pytest.mark.parametrize("lines, missing, direction, kind", [
    (["TLSConnect=psk", "TLSPSKFile=x"], "TLSPSKIdentity", "TLSConnect", "psk"),
    (["TLSAccept=unencrypted,psk", "TLSPSKIdentity=a"], "TLSPSKFile", "TLSAccept", "psk"),
    (["TLSAccept=cert", "TLSCertFile=a", "TLSKeyFile=b"], "TLSCAFile", "TLSAccept", "cert"),
    (["TLSConnect=cert", "TLSCAFile=a", "TLSCertFile=b"], "TLSKeyFile", "TLSConnect", "cert"),
])
def test_named_kind_needs_its_settings(agent_bin, make_config, run_agent, lines, missing,
                                       direction, kind):
    config = make_config(VALID + "\n".join(lines) + "\n")
    assert_refused(agent_bin, service_check(run_agent, config),
                   "missing mandatory parameter [%s] in config file [%s]: %s names \"%s\""
                   % (missing, config, direction, kind))
    # The check mode refuses it too, at the line of the kind that needs the setting.
    assert_checked(agent_bin, run_agent, config,
                   "missing mandatory parameter [%s] in config file [%s], line 3: %s names \"%s\""
                   % (missing, config, direction, kind))


def assert_checked(agent_bin, run_agent, config, message):
    status, out, err = run_agent(["-T", "-c", config])
    assert (status, out) == (1, "configuration file [%s] has 1 problem\n" % config), err
    assert agent_bin.error_line(message).search(err), err


def test_unusable_keys_and_certificates_name_their_file(agent_bin, make_config, run_agent,
                                                        certs, tmp_path):
    secret = "secretsecretsecretsecretsecret00"
    cases = [
        ("missing", None, "cannot read \"%s\": [2] No such file or directory"),
        ("short", "00" * 15, "invalid pre-shared key in \"%s\": it holds fewer than 128 bits "
                             "(32 hexadecimal digits)"),
        ("long", "00" * 33, "invalid pre-shared key in \"%s\": it holds more than 256 bits "
                            "(64 hexadecimal digits)"),
        ("words", secret, "invalid pre-shared key in \"%s\": it holds characters other than "
                          "hexadecimal digits"),
    ]
    for name, text, reason in cases:
        path = tmp_path / (name + ".psk")
        if text is not None:
            key_file(tmp_path, text + "\n", name + ".psk")
        native = agent_bin.native_path(path)
        config = make_config(VALID + "TLSConnect=psk\nTLSPSKIdentity=%s\nTLSPSKFile=%s\n"
                             % (PSK_IDENTITY, native))
        result = service_check(run_agent, config)
        assert_refused(agent_bin, result, "cannot set up TLS of config file [%s]: %s"
                       % (config, reason % native))
        assert secret not in result[2]
        assert_checked(agent_bin, run_agent, config, "cannot set up TLS of config file [%s], "
                       "line 5: %s" % (config, reason % native))
    # A private key that is not the certificate's.
    config = make_config(VALID + "TLSAccept=cert\nTLSCAFile=%s\nTLSCertFile=%s\nTLSKeyFile=%s\n" % (
        agent_bin.native_path(certs.path("ca.crt")), agent_bin.native_path(certs.path("server.crt")),
        agent_bin.native_path(certs.path("client.key"))))
    assert_refused(agent_bin, service_check(run_agent, config),
                   "cannot set up TLS of config file [%s]: the private key of \"%s\" is not the "
                   "key of the certificate of \"%s\""
                   % (config, agent_bin.native_path(certs.path("client.key")),
                      agent_bin.native_path(certs.path("server.crt"))))


def test_key_file_others_may_read_is_warned_about(agent_bin, make_config, run_agent, certs,
                                                  tmp_path):
    for mode, warned in ((0o600, False), (0o644, True)):
        path = key_file(tmp_path, certs.psk_hex + "\n", "mode%o.psk" % mode, mode)
        native = agent_bin.native_path(path)
        config = make_config(VALID + "TLSConnect=psk\nTLSAccept=unencrypted,psk\n"
                             "TLSPSKIdentity=%s\nTLSPSKFile=%s\n" % (PSK_IDENTITY, native))
        result = service_check(run_agent, config)
        assert_accepted(result)
        warning = "TLSPSKFile \"%s\" can be read by other users: " % native
        assert (warning in result[2]) == warned, result[2]
        assert certs.psk_hex not in result[1] + result[2]


def test_print_mode_reads_no_key(agent_bin, make_config, run_agent, certs, tmp_path):
    path = key_file(tmp_path, certs.psk_hex + "\n")
    config = make_config(VALID + "DebugLevel=4\nTLSConnect=psk\nTLSPSKIdentity=%s\nTLSPSKFile=%s\n"
                         % (PSK_IDENTITY, agent_bin.native_path(path)))
    status, out, err = run_agent(["-c", config, "-p"])
    assert status == 0 and "agent.ping" in out
    assert certs.psk_hex not in out + err

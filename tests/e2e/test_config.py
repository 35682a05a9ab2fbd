# Configuration errors: the parser's messages, wrong values, ServerActive, the Server rule and the
# checks a running agent applies. A valid configuration is told apart from a refused one by a
# service command, which loads and checks the configuration like the run mode and then fails
# with its own message (status 255).
import re

import pytest

VALID = "Server=127.0.0.1\nHostname=web01\n"


def service_check(run_agent, config):
    return run_agent(["-x", "-c", config])


def assert_refused(agent_bin, result, message, status=1):
    code, out, err = result
    assert (code, out) == (status, ""), err
    assert agent_bin.error_line(message).search(err), err


def assert_accepted(result):
    code, _, err = result
    # The configuration passed every check and the stop command ran: it fails because no such
    # service runs (Windows) or services do not exist here (Linux).
    assert code == 255, err
    assert re.search(r"cannot (stop|open) service \[Yelvan Agent\]", err), err


def test_missing_file_in_run_mode(agent_bin, run_agent, tmp_path):
    missing = agent_bin.native_path(tmp_path / "none.conf")
    assert_refused(agent_bin, run_agent(["-c", missing]),
                   "cannot open config file [%s]: [2] No such file or directory" % missing)


def test_missing_file_is_accepted_in_test_mode(agent_bin, run_agent, tmp_path):
    status, out, _ = run_agent(["-c", agent_bin.native_path(tmp_path / "none.conf"), "-t",
                                "agent.ping"])
    assert status == 0 and out.startswith("agent.ping ")


@pytest.mark.parametrize("text, message", [
    ("foo\n", "invalid entry [foo] (not following \"parameter=value\" notation) in config file "
              "[%s], line 1"),
    ("# comment\nFoo=1\n", "unknown parameter [Foo] in config file [%s], line 2"),
    ("timeout=3\n", "unknown parameter [timeout] in config file [%s], line 1"),
    ("ListenPort=80\n", "wrong value of [ListenPort] in config file [%s], line 1"),
    ("BufferSize=64K\n", "wrong value of [BufferSize] in config file [%s], line 1"),
    ("Timeout=0\n", "wrong value of [Timeout] in config file [%s], line 1"),
    ("Timeout=3s\n", "wrong value of [Timeout] in config file [%s], line 1"),
    ("DebugLevel=5\n", "wrong value of [DebugLevel] in config file [%s], line 1"),
    ("StartAgents=101\n", "wrong value of [StartAgents] in config file [%s], line 1"),
    ("LogFileSize=1025\n", "wrong value of [LogFileSize] in config file [%s], line 1"),
    ("BufferFileSize=0\n", "wrong value of [BufferFileSize] in config file [%s], line 1"),
    ("BufferFileSize=1025\n", "wrong value of [BufferFileSize] in config file [%s], line 1"),
    ("EnableRemoteCommands=2\n", "wrong value of [EnableRemoteCommands] in config file [%s], "
                                 "line 1"),
    ("RefreshActiveChecks=59\n", "wrong value of [RefreshActiveChecks] in config file [%s], "
                                 "line 1"),
])
def test_parser_errors(agent_bin, make_config, run_agent, text, message):
    # The parser runs in every mode, the test mode included.
    config = make_config(text)
    assert_refused(agent_bin, run_agent(["-c", config, "-t", "agent.ping"]), message % config)


def test_non_utf8_line(agent_bin, make_config, run_agent):
    config = make_config(b"Hostname=caf\xe9\n")
    code, out, err = run_agent(["-c", config, "-t", "agent.ping"])
    assert (code, out) == (1, "")
    assert "non-UTF-8 character at line 1 (" in err
    assert ") in config file [%s]" % config in err


def test_included_file_and_sizes_are_read(make_config, run_agent):
    inner = make_config("Alias=inner.ping:agent.ping\nBufferSize=1K\n")
    outer = make_config("Include=%s\n" % inner)
    status, out, _ = run_agent(["-c", outer, "-t", "inner.ping"])
    assert (status, out) == (0, "inner.ping" + " " * 35 + " [u|1]\n")


def test_empty_file_in_run_mode_needs_server(agent_bin, make_config, run_agent):
    assert_refused(agent_bin, run_agent(["-c", make_config("")]),
                   "StartAgents is not 0, parameter Server must be defined")


def test_server_rule_does_not_apply_to_test_mode(make_config, run_agent):
    assert run_agent(["-c", make_config(""), "-t", "agent.ping"])[0] == 0


def test_no_passive_and_no_active_checks(agent_bin, make_config, run_agent):
    assert_refused(agent_bin, run_agent(["-c", make_config("StartAgents=0\n")]),
                   "ERROR: either active or passive checks must be enabled")


def test_active_checks_alone_are_enough(make_config, run_agent):
    assert_accepted(service_check(run_agent, make_config(
        "StartAgents=0\nServerActive=127.0.0.1\nHostname=web01\n")))


@pytest.mark.parametrize("value, message", [
    ("host:70000", "address \"host:70000\" is invalid"),
    ("[host]", "address \"[host]\" is invalid"),
    ("[::1]x", "address \"[::1]x\" is invalid"),
    ("10.0.0.1,10.0.0.2:20051,[::1]:10051,::1", "address \"::1\" specified more than once"),
    ("a , a", "address \"a\" specified more than once"),
])
def test_server_active_errors(agent_bin, make_config, run_agent, value, message):
    config = make_config("ServerActive=%s\n" % value)
    assert_refused(agent_bin, run_agent(["-c", config, "-t", "agent.ping"]),
                   "error parsing a \"ServerActive\" option: " + message)


@pytest.mark.parametrize("value", ["host:0", "a,,b", "10.0.0.1,10.0.0.2:20051,[::1]:10051"])
def test_server_active_accepted(make_config, run_agent, value):
    assert_accepted(service_check(run_agent, make_config(VALID + "ServerActive=%s\n" % value)))


@pytest.mark.parametrize("extra, message", [
    ("Hostname=my/host\n", "ERROR: invalid \"Hostname\" configuration parameter: 'my/host'"),
    ("Hostname=%s\n" % ("h" * 65), "ERROR: invalid \"Hostname\" configuration parameter: '%s'"
     % ("h" * 65)),
    ("Hostname=\n", "ERROR: invalid \"Hostname\" configuration parameter: ''"),
    ("HostMetadata=%s\n" % ("\u00e9" * 256), "ERROR: the value of \"HostMetadata\" configuration "
     "parameter cannot be longer than 255 characters"),
    ("SourceIP=\n", "ERROR: invalid \"SourceIP\" configuration parameter: ''"),
    ("SourceIP=localhost\n", "ERROR: invalid \"SourceIP\" configuration parameter: 'localhost'"),
])
def test_checks_of_a_running_agent(agent_bin, make_config, run_agent, extra, message):
    config = make_config("Server=127.0.0.1\n" + extra)
    assert_refused(agent_bin, service_check(run_agent, config), message)
    # The test mode skips the checks.
    assert run_agent(["-c", config, "-t", "agent.ping"])[0] == 0


@pytest.mark.parametrize("extra", [
    "Hostname=my host\n",
    "Hostname=%s\n" % ("h" * 64),
    "Hostname=web01\nHostMetadata=%s\n" % ("\u00e9" * 255),
    "Hostname=web01\nSourceIP=127.0.0.1\n",
])
def test_values_a_running_agent_accepts(make_config, run_agent, extra):
    assert_accepted(service_check(run_agent, make_config("Server=127.0.0.1\n" + extra)))


def test_hostname_from_item_and_warnings(agent_bin, make_config, run_agent):
    # agent.version answers 2.2.9rc1, a valid host name.
    result = service_check(run_agent, make_config(
        "Server=127.0.0.1\nHostnameItem=agent.version\nHostMetadata=m\nHostMetadataItem=x\n"))
    assert_accepted(result)
    assert agent_bin.error_line("Warning: both HostMetadata and HostMetadataItem defined, using "
                                "[m]").search(result[2]), result[2]

    result = service_check(run_agent, make_config(VALID + "HostnameItem=agent.version\n"))
    assert_accepted(result)
    assert agent_bin.error_line("Warning: both Hostname and HostnameItem defined, using "
                                "[web01]").search(result[2]), result[2]


def test_hostname_that_cannot_be_found(agent_bin, make_config, run_agent):
    code, _, err = service_check(run_agent, make_config(
        "Server=127.0.0.1\nHostnameItem=no.such.key\n"))
    assert code == 1
    assert agent_bin.error_line("Warning: failed to get system hostname from "
                                "[no.such.key])").search(err), err
    assert agent_bin.error_line("ERROR: \"Hostname\" configuration parameter is not "
                                "defined").search(err), err


def test_configuration_path_outside_ascii(agent_bin, run_agent, tmp_path):
    # The Windows build takes its command line in UTF-16, so such names arrive intact.
    folder = tmp_path / "\u043a\u043e\u043d\u0444\u0438\u0433 \u00e9t\u00e9"
    folder.mkdir()
    path = folder / "agent.conf"
    path.write_text("Alias=wide.ping:agent.ping\n", encoding="utf-8")
    status, out, err = run_agent(["-c", agent_bin.native_path(path), "-t", "wide.ping"])
    assert (status, out) == (0, "wide.ping" + " " * 36 + " [u|1]\n"), err


def test_include_errors(agent_bin, make_config, run_agent, tmp_path):
    missing = agent_bin.native_path(tmp_path / "missing.conf")
    assert_refused(agent_bin, run_agent(["-c", make_config("Include=%s\n" % missing), "-t",
                                         "agent.ping"]),
                   "cannot open config file [%s]: [2] No such file or directory" % missing)

    looped = agent_bin.native_path(tmp_path / "loop.conf")
    make_config("Include=%s\n" % looped, name="loop.conf")
    assert_refused(agent_bin, run_agent(["-c", looped, "-t", "agent.ping"]),
                   "Recursion detected! Skipped processing of '%s'." % looped)


PARAMETERS = ["Server", "ServerActive", "Hostname", "HostnameItem", "HostMetadata",
              "HostMetadataItem", "BufferSize", "BufferSend", "LogFile", "LogFileSize", "Timeout",
              "ListenPort", "ListenIP", "SourceIP", "DebugLevel", "StartAgents",
              "RefreshActiveChecks", "MaxLinesPerSecond", "AllowRoot", "EnableRemoteCommands",
              "LogRemoteCommands", "UnsafeUserParameters", "Alias", "UserParameter",
              "PerfCounter", "TLSConnect", "TLSAccept", "TLSPSKIdentity", "TLSPSKFile",
              "TLSCAFile", "TLSCRLFile", "TLSCertFile", "TLSKeyFile", "TLSServerCertIssuer",
              "TLSServerCertSubject"]
# The disk buffer of the active checks.
PARAMETERS += ["BufferFile", "BufferFileSize"]


def test_sample_configuration_documents_every_parameter_and_passes_the_checks(agent_bin,
                                                                              run_agent):
    from conftest import REPO
    sample = REPO / "conf" / "yelvan_vadido.conf"
    text = sample.read_text(encoding="utf-8")
    for name in PARAMETERS:
        assert re.search(r"^#? ?%s=" % name, text, re.MULTILINE), name
    assert_accepted(run_agent(["-x", "-c", agent_bin.native_path(sample)], cwd=REPO))
    status, out, _ = run_agent(["-c", agent_bin.native_path(sample), "-t", "agent.hostname"],
                               cwd=REPO)
    assert (status, out) == (0, "agent.hostname" + " " * 31 + " [s|yelvan-sample-host]\n")


# ---- The byte-order mark that some editors write first ----

BOM = b"\xef\xbb\xbf"


def test_byte_order_mark_starts_no_parameter(agent_bin, make_config, run_agent):
    included = make_config(BOM + b"Alias=inner.ping:agent.ping\r\n")
    main = make_config(BOM + ("Server=127.0.0.1\r\nHostname=web01\r\nInclude=%s\r\n" %
                              included).encode())
    assert_accepted(service_check(run_agent, main))
    status, out, err = run_agent(["-c", main, "-t", "inner.ping"])
    assert (status, out) == (0, "inner.ping" + " " * 35 + " [u|1]\n"), err


def test_byte_order_mark_inside_a_file_is_text(agent_bin, make_config, run_agent):
    path = make_config(b"Server=127.0.0.1\n" + BOM + b"Hostname=web01\n")
    assert_refused(agent_bin, service_check(run_agent, path),
                   "unknown parameter [\ufeffHostname] in config file [%s], line 2" % path)


# ---- The check mode ----

CHECK_OPTIONS = [["-T"], ["--check-config"]]


@pytest.mark.parametrize("option", CHECK_OPTIONS)
def test_check_mode_accepts_what_would_start(agent_bin, make_config, run_agent, option):
    log = agent_bin.native_path(make_config("") + ".log")
    path = make_config(VALID + "LogFile=%s\nUserParameter=my.echo[*],echo $1\n"
                       "Alias=my.ping:agent.ping\nServerActive=127.0.0.1:10051\n" % log)
    status, out, err = run_agent(option + ["-c", path])
    assert (status, out) == (0, "configuration file [%s] is valid\n" % path), err
    assert "yvn_option" not in err


def test_check_mode_reports_every_problem_with_its_place(agent_bin, make_config, run_agent,
                                                         tmp_path):
    missing_include = agent_bin.native_path(tmp_path / "none.conf")
    missing_dir_log = agent_bin.native_path(tmp_path / "no folder" / "agent.log")
    inner = make_config("Timeout=31\nUserParameter=agent.ping,echo 1\n")
    lines = [
        "Server=127.0.0.1",                                  # 1
        "Foo=1",                                             # 2
        "Hostname=web/01",                                   # 3
        "Include=%s" % inner,                                # 4
        "Include=%s" % missing_include,                      # 5
        "ServerActive=a:70000",                              # 6
        "SourceIP=nowhere",                                  # 7
        "LogFile=%s" % missing_dir_log,                      # 8
        "PerfCounter=c,\\System\\Processes",                 # 9
        "UserParameter=no comma",                            # 10
        "Alias=no colon",                                    # 11
        "Alias=a.ping:agent.ping",                           # 12
        "Alias=a.ping:agent.version",                        # 13
    ]
    path = make_config("\n".join(lines) + "\n")
    status, out, err = run_agent(["-T", "-c", path])
    assert (status, out) == (1, "configuration file [%s] has 12 problems\n" % path), err
    at = lambda line: " in config file [%s], line %d" % (path, line)
    expected = [
        "unknown parameter [Foo] in config file [%s], line 2" % path,
        "invalid \"Hostname\" configuration parameter: 'web/01'" + at(3),
        "wrong value of [Timeout] in config file [%s], line 1" % inner,
        "cannot add user parameter \"agent.ping,echo 1\": key \"agent.ping\" already exists"
        " in config file [%s], line 2" % inner,
        "cannot open config file [%s]: [2] No such file or directory (Include in config file "
        "[%s], line 5)" % (missing_include, path),
        "error parsing a \"ServerActive\" option: address \"a:70000\" is invalid" + at(6),
        "invalid \"SourceIP\" configuration parameter: 'nowhere'" + at(7),
        "unable to open log file [%s]: [2] No such file or directory" % missing_dir_log + at(8),
        "PerfCounter 'c,\\System\\Processes' FAILED: cannot parse interval" + at(9),
        "cannot add user parameter \"no comma\": not comma-separated" + at(10),
        "Alias \"no colon\" FAILED: not colon-separated" + at(11),
        "failed to add Alias \"a.ping\": duplicate name" + at(13),
    ]
    reported = [line for line in err.splitlines() if agent_bin.name + " [" in line]
    assert len(reported) == len(expected), err
    for message in expected:
        assert agent_bin.error_line(message).search(err), message + "\n" + err


@pytest.mark.parametrize("text, message", [
    ("", "StartAgents is not 0, parameter Server must be defined in config file [%s]"),
    ("StartAgents=0\nHostname=h\n",
     "either active or passive checks must be enabled in config file [%s], line 1"),
    ("Server=127.0.0.1\nHostname=h\nServerActive=a,a\n",
     "error parsing a \"ServerActive\" option: address \"a\" specified more than once in config "
     "file [%s], line 3"),
])
def test_check_mode_applies_the_rules_of_a_running_agent(agent_bin, make_config, run_agent,
                                                         text, message):
    path = make_config(text)
    status, out, err = run_agent(["-T", "-c", path])
    assert status == 1, err
    assert agent_bin.error_line(message % path).search(err), err
    # The run mode refuses the same file.
    assert service_check(run_agent, path)[0] == 1


def test_check_mode_needs_the_file(agent_bin, run_agent, tmp_path):
    missing = agent_bin.native_path(tmp_path / "none.conf")
    status, out, err = run_agent(["-T", "-c", missing])
    assert (status, out) == (1, "configuration file [%s] has 1 problem\n" % missing), err
    assert agent_bin.error_line(
        "cannot open config file [%s]: [2] No such file or directory" % missing).search(err), err


def test_check_mode_starts_nothing(agent_bin, make_config, run_agent, tmp_path):
    log = tmp_path / "never.log"
    path = make_config(VALID + "LogFile=%s\n" % agent_bin.native_path(log))
    status, out, err = run_agent(["-T", "-c", path], timeout=20)
    assert status == 0, err
    # No log was opened, so no start banner written and no file left behind.
    assert not log.exists()
    assert "Starting" not in err

# Command line of the agent: help, version and usage texts, option errors and the modes chosen.
# The Windows build keeps its texts exactly; the Linux build has its own title and options.
import re
import subprocess

import pytest

from conftest import REPO

TITLE = {"windows": "Yelvan Agent Win32 (service)", "linux": "Yelvan Agent Linux (foreground)"}
VERSION_LINE = "%s v2.2.9rc1 (revision %s) (15 December 2014)\n"
USAGE_ARGS = {"windows": "[-VhpT] [-idsx] [-m] [-c <config-file>] [-t <item key>]",
              "linux": "[-VhpT] [-c <config-file>] [-t <item key>]"}
DEFAULT_CONFIG = {"windows": "C:\\yelvan_vadido.conf",
                  "linux": "/etc/yelvan_vadido/yelvan_vadido.conf"}

OPTIONS = (
    "Options:\n"
    "\n"
    "  -c --config <config-file>  Absolute path to the configuration file\n"
    "  -p --print                 Print known items and exit\n"
    "  -t --test <item key>       Test specified item and exit\n"
    "  -T --check-config          Check the configuration file and exit\n"
    "  -h --help                  Give this help\n"
    "  -V --version               Display version number\n"
    "\n"
)
HELP_TAIL = {
    "windows": OPTIONS + (
        "Functions:\n"
        "\n"
        "  -i --install          Install Yelvan agent as service\n"
        "  -d --uninstall        Uninstall Yelvan agent from service\n"
        "  -s --start            Start Yelvan agent service\n"
        "  -x --stop             Stop Yelvan agent service\n"
        "  -m --multiple-agents  Service name will include hostname\n"),
    "linux": OPTIONS + "The agent runs in the foreground; SIGINT or SIGTERM stops it.\n",
}


def version_line(agent, out):
    """The version line that `out` should start with, for the revision it names; the revision
    must be a commit of this repository (with "-dirty" when the build had changed files)."""
    m = re.match(r".* \(revision ([^)]*)\) ", out)
    assert m, out
    revision = m.group(1)
    commit = re.sub(r"-dirty$", "", revision).rsplit("-g", 1)[-1]
    assert re.fullmatch(r"[0-9a-f]{12}", commit), revision
    known = subprocess.run(["git", "-C", str(REPO), "cat-file", "-e", commit + "^{commit}"],
                           capture_output=True)
    assert known.returncode == 0, "revision %s is no commit of this repository" % revision
    return VERSION_LINE % (TITLE[agent.kind], revision)


def usage(agent):
    return "usage: %s %s\n" % (agent.name, USAGE_ARGS[agent.kind])


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["--he"], ["-h", "-q"], ["-p", "-h"]])
def test_help_text(agent_bin, run_agent, args):
    status, out, err = run_agent(args)
    assert status == 1
    assert out == (version_line(agent_bin, out) + "\n" + usage(agent_bin) + "\n" +
                   HELP_TAIL[agent_bin.kind])
    # Parsing stops at -h: a later bad option is never reported.
    assert "yvn_option" not in err


@pytest.mark.parametrize("args", [["-V"], ["--version"], ["-V", "--bogus"]])
def test_version_text(agent_bin, run_agent, args):
    status, out, err = run_agent(args)
    assert status == 1
    assert re.fullmatch(re.escape(version_line(agent_bin, out)) +
                        r"Compilation time: [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d\n", out)
    assert "yvn_option" not in err


@pytest.mark.parametrize("args, message", [
    (["-q"], "illegal yvn_option -- q"),
    (["-pq"], "illegal yvn_option -- q"),
    (["-c"], "yvn_option requires an argument -- c"),
    (["-p", "-t"], "yvn_option requires an argument -- t"),
    (["--bogus"], "unrecognized yvn_option `--bogus'"),
    (["--bogus=1"], "unrecognized yvn_option `--bogus=1'"),
    (["--st"], "yvn_option `--st' is ambiguous"),
    (["--s=x"], "yvn_option `--s=x' is ambiguous"),
    (["--print=yes"], "yvn_option `--print' doesn't allow an argument"),
    (["--pri=yes"], "yvn_option `--print' doesn't allow an argument"),
    (["--config"], "yvn_option `--config' requires an argument"),
    (["-p", "--te"], "yvn_option `--test' requires an argument"),
])
def test_option_errors_print_message_then_usage(agent_bin, run_agent, args, message):
    status, out, err = run_agent(args)
    assert status == 1
    assert out == usage(agent_bin)
    assert agent_bin.error_line(message).search(err), err


def test_every_error_is_reported_and_usage_printed_once(agent_bin, run_agent):
    status, out, err = run_agent(["-q", "--nope", "-z"])
    assert status == 1
    assert out == usage(agent_bin)
    for message in ("illegal yvn_option -- q", "unrecognized yvn_option `--nope'",
                    "illegal yvn_option -- z"):
        assert agent_bin.error_line(message).search(err), err


@pytest.mark.parametrize("args, message", [
    (["-z", "-x"], "illegal yvn_option -- z"),
    (["-x", "-z"], "illegal yvn_option -- z"),
    (["--bogus", "-i", "-m"], "unrecognized yvn_option `--bogus'"),
    (["-q", "-t", "agent.ping"], "illegal yvn_option -- q"),
])
def test_option_error_runs_no_mode(agent_bin, run_agent, make_config, args, message):
    # A mode option after (or before) a mistake must not act on a service or evaluate anything.
    status, out, err = run_agent(["-c", make_config("")] + args)
    assert (status, out) == (1, usage(agent_bin)), err
    assert agent_bin.error_line(message).search(err), err
    assert "service" not in err.lower(), err


PING = "agent.ping" + " " * 35 + " [u|1]\n"


@pytest.mark.parametrize("args", [
    ["-t", "agent.ping"],
    ["-tagent.ping"],
    ["--test", "agent.ping"],
    ["--test=agent.ping"],
    ["--te=agent.ping"],
    ["-mt", "agent.ping"],
    ["foo", "-t", "agent.ping", "bar"],
    ["-t", "agent.ping", "-p"],
    ["-t", "agent.ping", "--", "-p", "-q"],
])
def test_test_mode_spellings(run_agent, tmp_path, args):
    status, out, err = run_agent(args, cwd=tmp_path)
    assert (status, out) == (0, PING), err


def test_print_mode_does_not_replace_test_mode_and_vice_versa(run_agent, tmp_path):
    status, out, _ = run_agent(["-p", "-t", "agent.ping"], cwd=tmp_path)
    assert status == 0
    assert out.startswith("agent.hostname ") and PING in out and len(out.splitlines()) > 40


@pytest.mark.parametrize("args", [["--conf=%s", "-p"], ["-c", "%s", "-p"], ["-c%s", "-p"],
                                  ["--config", "%s", "--print"]])
def test_config_option_spellings(make_config, run_agent, args):
    path = make_config("Alias=spelled.ping:agent.ping\n")
    status, out, _ = run_agent([a.replace("%s", path) for a in args])
    assert status == 0
    assert out.splitlines()[-1] == "spelled.ping" + " " * 33 + " [u|1]"


def test_later_config_option_wins(make_config, run_agent, tmp_path):
    first = make_config("Alias=first:agent.ping\n")
    second = make_config("Alias=second:agent.ping\n")
    status, out, _ = run_agent(["-c", first, "-c", second, "-t", "second"])
    assert (status, out) == (0, "second" + " " * 39 + " [u|1]\n")


def test_no_arguments_runs_the_agent_with_the_default_configuration(agent_bin, run_agent,
                                                                      tmp_path):
    status, out, err = run_agent([], cwd=tmp_path)
    assert (status, out) == (1, "")
    assert agent_bin.error_line(
        "cannot open config file [%s]: [2] No such file or directory" %
        DEFAULT_CONFIG[agent_bin.kind]).search(err), err


def test_options_after_double_dash_are_ignored(agent_bin, run_agent, tmp_path):
    # "-t" after "--" is no option, so the agent runs and wants its default configuration.
    status, _, err = run_agent(["--", "-t", "agent.ping"], cwd=tmp_path)
    assert status == 1
    assert "cannot open config file [%s]" % DEFAULT_CONFIG[agent_bin.kind] in err


SERVICE_CONFIG = "Server=127.0.0.1\nHostname=web01\n"


@pytest.mark.parametrize("args, operation", [
    (["-i"], "install"), (["--install"], "install"), (["-p", "-i"], "install"),
    (["-d"], "uninstall"), (["-s"], "start"), (["--sto"], "stop"), (["-i", "-x"], "stop"),
])
def test_service_commands_report_failure_with_status_255(agent_bin, make_config, run_agent,
                                                         args, operation):
    if agent_bin.is_windows:
        pytest.skip("the Windows service commands are exercised in test_service.py")
    status, out, err = run_agent(args + ["-c", make_config(SERVICE_CONFIG)])
    assert (status, out) == (255, "")
    assert re.search(r"ERROR: cannot %s service \[Yelvan Agent\]: " % operation, err), err


def test_multiple_agents_names_the_service_after_the_host(agent_bin, make_config, run_agent):
    if agent_bin.is_windows:
        pytest.skip("the Windows service commands are exercised in test_service.py")
    status, _, err = run_agent(["-i", "-m", "-c", make_config(SERVICE_CONFIG)])
    assert status == 255
    assert "ERROR: cannot install service [Yelvan Agent [web01]]: " in err


def test_service_commands_need_the_configuration_file(agent_bin, run_agent, tmp_path):
    missing = agent_bin.native_path(tmp_path / "missing.conf")
    status, _, err = run_agent(["-s", "-c", missing])
    assert status == 1
    assert "cannot open config file [%s]" % missing in err


# Rows that cannot answer on Linux whatever their parameters: Windows interfaces, the items only
# active checks answer, and the collector's averages, which print mode does not run.
LINUX_UNSUPPORTED = {"system.run", "net.dns.record", "net.tcp.dns.query", "log", "logrt",
                     "eventlog", "system.cpu.util", "system.cpu.load", "service_state",
                     "services", "perf_counter", "wmi.get"}


def test_print_mode_uses_the_systems_own_sample_parameters(agent_bin, make_config, run_agent):
    status, out, err = run_agent(["-c", make_config(""), "-p"])
    assert status == 0, err
    rows = dict(re.findall(r"^(\S+?)(?:\[(.*)\])? +\[[udstm]\|", out, re.MULTILINE))
    if agent_bin.is_windows:
        assert rows["vfs.file.size"] == "c:\\windows\\win.ini"
        assert rows["vfs.fs.size"] == "c:,free"
        return
    assert rows["vfs.file.size"] == "/etc/passwd"
    assert rows["vfs.fs.size"] == "/,free"
    assert rows["net.if.in"] == "lo,bytes"
    assert rows["proc.num"] == "yelvan_vadido"
    unsupported = set(re.findall(r"^(\S+?)(?:\[.*\])? +\[m\|YVN_NOTSUPPORTED\]$", out,
                                 re.MULTILINE))
    assert unsupported <= LINUX_UNSUPPORTED, unsupported - LINUX_UNSUPPORTED
    # No Windows counter look-ups, and so none of their error texts.
    assert "Pdh" not in err and "0xC0000" not in err, err
    assert re.search(r"^proc\.num\[yelvan_vadido\] +\[u\|[1-9]\d*\]$", out, re.MULTILINE), out
    assert re.search(r"^system\.users\.num +\[u\|\d+\]$", out, re.MULTILINE), out

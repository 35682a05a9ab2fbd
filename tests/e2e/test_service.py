# The Windows agent under Wine's service manager: installation with its command line, description
# and event source, start (the service answers passive checks), stop, uninstallation, the failures
# of each command, and the console fallback. The module has a Wine prefix of its own, so that the
# service manager holds nothing but what these tests install.
import os
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import (REPO, WINEPREFIX_TOOL, WINERUN, Agent, RunningAgent, _windows_binary,
                      ask_value, free_port, read_text, wait_for)

# One service manager state for the whole module: its tests run one after the other, in one
# worker when the suite runs in parallel.
pytestmark = pytest.mark.xdist_group("service-manager")

SERVICE = "Yelvan Agent"
HOST = "svc-host"
MULTIPLE = "Yelvan Agent [%s]" % HOST
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\%s"
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\System\%s"
STARTED = "Starting Yelvan Agent [%s]. Yelvan 2.2.9rc1 (revision 0)." % HOST
STOPPED = "Yelvan Agent stopped. Yelvan 2.2.9rc1 (revision 0)."
BANNER = "\n\n\t!!!ATTENTION!!! Yelvan Agent started as a console application. !!!ATTENTION!!!\n"

# Service flavours: the options of every command, and the name of the service and event source.
FLAVOURS = [pytest.param([], SERVICE, id="plain"),
            pytest.param(["-m"], MULTIPLE, id="multiple-agents")]


class ServiceAgent(Agent):
    """The Windows agent run in the module's own Wine prefix, with Wine's reg and cmd beside it."""

    def __init__(self, path, prefix):
        super().__init__("windows", path)
        self.prefix = prefix

    def env(self):
        env = super().env()
        env["YVN_WINEPREFIX"] = str(self.prefix)
        return env

    def wine(self, args, cwd=None, timeout=60):
        """Runs a Wine program (reg, cmd, the agent) in the prefix; returns (status, stdout,
        stderr) like run_agent."""
        running = RunningAgent(self, [str(WINERUN)] + list(args), self.env(), cwd)
        return running.wait(timeout, "%s did not end within %d s" % (args, timeout))

    def prefix_tool(self, command):
        subprocess.run([str(WINEPREFIX_TOOL), command], env=self.env(), check=True, timeout=300,
                       stdin=subprocess.DEVNULL)

    def reg_values(self, key):
        """The values of a registry key as {name: (type, data)}; None when the key is missing."""
        status, out, _ = self.wine(["reg", "query", key])
        if status != 0:
            return None
        values = {}
        for line in out.splitlines():
            m = re.match(r"^    (.+?)    (REG_[A-Z_]+)    (.*)$", line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def remove_services(self):
        """Deletes what an interrupted run may have left, then ends every process of the prefix
        (a service still running included)."""
        for name in (SERVICE, MULTIPLE):
            self.wine(["reg", "delete", EVENT_SOURCE_KEY % name, "/f"])
            self.wine(["sc", "delete", name])
        self.prefix_tool("stop")


@pytest.fixture(scope="module")
def service_agent():
    path = _windows_binary()
    if not path.exists():
        pytest.skip("%s is not built" % path)
    # Beside the harness's prefix and kept between runs (a prefix takes seconds to create and
    # much disk space); emptied of our services before and after.
    prefix = Path(os.environ.get("YVN_WINEPREFIX", REPO / "build" / "wineprefix"))
    prefix = prefix.with_name(prefix.name + "-service")
    agent = ServiceAgent(path, prefix)
    agent.prefix_tool("ensure")
    agent.remove_services()
    yield agent
    agent.remove_services()


def accepting(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for_port(port):
    wait_for(lambda: accepting(port), timeout=20, what="port %d to accept connections" % port)


def processes_with(text):
    """Linux processes whose command line holds `text` (Wine shows a program's own command line)."""
    found = []
    for path in Path("/proc").glob("[0-9]*/cmdline"):
        try:
            if text.encode() in path.read_bytes():
                found.append(path.parent.name)
        except OSError:
            pass
    return found


def write_config(agent, directory, port=None, log=None, extra=""):
    text = "Server=127.0.0.1\nListenIP=127.0.0.1\nHostname=%s\n" % HOST + extra
    if port is not None:
        text += "ListenPort=%d\n" % port
    if log is not None:
        text += "LogFile=%s\n" % agent.native_path(log)
    path = Path(directory) / "agent.conf"
    path.write_text(text)
    return agent.native_path(path)


def error_line(agent_name, pattern):
    """A standard-error line of a yvn_error message given as a regular expression."""
    return re.compile(r"^%s \[\d+\]: %s$" % (re.escape(agent_name), pattern), re.MULTILINE)


def assert_message(agent, err, message):
    assert agent.error_line(message).search(err), err


def assert_error(agent, err, message, code):
    """A failure message ending in ": %s" with the system error text of `code`."""
    pattern = re.escape(message) + r": \[0x%08X\] \S.*" % code
    assert error_line(agent.name, pattern).search(err), err


@pytest.mark.parametrize("options, name", FLAVOURS)
def test_install_twice_and_uninstall_twice(service_agent, tmp_path, options, name):
    agent = service_agent
    config = write_config(agent, tmp_path)
    executable = agent.native_path(agent.path)

    status, out, err = agent.run_agent(["-i", "-c", config] + options)
    assert (status, out) == (0, ""), err
    assert_message(agent, err, "service [%s] installed successfully" % name)
    assert_message(agent, err, "event source [%s] installed successfully" % name)
    # The description and the failure actions are set without complaint.
    assert "failed" not in err

    service = agent.reg_values(SERVICE_KEY % name)
    flag = "--multiple-agents " if options else ""
    assert service["ImagePath"][1] == '"%s" %s--config "%s"' % (executable, flag, config)
    for value, expected in [("DisplayName", ("REG_SZ", name)),
                            ("Description", ("REG_SZ", "Provides system monitoring")),
                            ("Type", ("REG_DWORD", "0x10")), ("Start", ("REG_DWORD", "0x2")),
                            ("ErrorControl", ("REG_DWORD", "0x1")),
                            ("ObjectName", ("REG_SZ", "LocalSystem"))]:
        assert service[value] == expected, value
    assert agent.reg_values(EVENT_SOURCE_KEY % name) == {
        "TypesSupported": ("REG_DWORD", "0x7"),
        "EventMessageFile": ("REG_EXPAND_SZ", executable)}

    # A second installation fails and leaves the event source as it was.
    agent.wine(["reg", "add", EVENT_SOURCE_KEY % name, "/v", "EventMessageFile", "/t",
                "REG_EXPAND_SZ", "/d", "kept", "/f"])
    status, out, err = agent.run_agent(["-i", "-c", config] + options)
    assert (status, out) == (255, ""), err
    assert_message(agent, err, "ERROR: service [%s] already exists" % name)
    assert "event source" not in err
    assert agent.reg_values(EVENT_SOURCE_KEY % name)["EventMessageFile"] == (
        "REG_EXPAND_SZ", "kept")

    status, out, err = agent.run_agent(["-d", "-c", config] + options)
    assert (status, out) == (0, ""), err
    assert_message(agent, err, "service [%s] uninstalled successfully" % name)
    assert_message(agent, err, "event source [%s] uninstalled successfully" % name)
    assert agent.reg_values(SERVICE_KEY % name) is None
    assert agent.reg_values(EVENT_SOURCE_KEY % name) is None

    status, out, err = agent.run_agent(["-d", "-c", config] + options)
    assert (status, out) == (255, ""), err
    assert_error(agent, err, "ERROR: cannot open service [%s]" % name, 1060)


@pytest.mark.parametrize("command, installed", [
    # Started from a prompt without its extension, the program still registers the .exe.
    ("bin\\yelvan_vadido", "bin\\yelvan_vadido.exe"),
    # File names are not case-sensitive: an extension in capitals is an extension.
    ("bin\\yelvan_vadido.EXE", "bin\\yelvan_vadido.EXE"),
    # Only the end of the name is the extension.
    ("tools.exe.d\\yelvan_vadido", "tools.exe.d\\yelvan_vadido.exe"),
])
def test_relative_paths_are_installed_as_full_paths(service_agent, tmp_path, command, installed):
    agent = service_agent
    folder = tmp_path / Path(command.replace("\\", "/")).parent
    folder.mkdir()
    shutil.copy(agent.path, folder / "yelvan_vadido.exe")
    write_config(agent, tmp_path)
    executable = agent.native_path(tmp_path) + "\\" + installed
    config = agent.native_path(tmp_path / "agent.conf")

    # Wine's own loader wants the extension; its command prompt passes the name as typed.
    status, out, err = agent.wine(["cmd", "/c", command + " -i -c agent.conf"], cwd=tmp_path)
    try:
        assert (status, out) == (0, ""), err
        assert agent.reg_values(SERVICE_KEY % SERVICE)["ImagePath"][1] == (
            '"%s" --config "%s"' % (executable, config))
        assert agent.reg_values(EVENT_SOURCE_KEY % SERVICE)["EventMessageFile"] == (
            "REG_EXPAND_SZ", executable)
    finally:
        status, _, err = agent.wine(["cmd", "/c", command + " -d -c agent.conf"], cwd=tmp_path)
    assert status == 0, err


def folder_with_path_length(agent, parent, length, letter):
    """A new folder below `parent` whose path, as the agent sees it, has `length` characters."""
    folder = parent / (letter * (length - len(agent.native_path(parent)) - 1))
    folder.mkdir()
    return folder


# Lengths of the full paths of the executable (None: the built one) and of the configuration file.
# Each path must fit in 259 characters, and the service command line in 520.
@pytest.mark.parametrize("program_length, config_length, accepted", [
    (255, 251, True),  # a command line of exactly 520 characters
    (255, 252, False),
    (None, 260, False),
])
def test_paths_too_long_for_the_command_line_are_refused(service_agent, tmp_path, program_length,
                                                         config_length, accepted):
    agent = service_agent
    program = agent.path
    if program_length is not None:
        folder = folder_with_path_length(agent, tmp_path, program_length - 18, "p")
        program = folder / "yelvan_vadido.exe"
        shutil.copy(agent.path, program)
    config = write_config(agent, folder_with_path_length(agent, tmp_path, config_length - 11, "c"))
    assert len(agent.native_path(program)) == program_length or program_length is None
    assert len(config) == config_length

    status, out, err = agent.wine([str(program), "-i", "-c", config])
    try:
        if accepted:
            assert (status, out) == (0, ""), err
            assert agent.reg_values(SERVICE_KEY % SERVICE)["ImagePath"][1] == (
                '"%s" --config "%s"' % (agent.native_path(program), config))
        else:
            assert (status, out) == (255, ""), err
            assert_error(agent, err, "ERROR: cannot create service [%s]" % SERVICE, 206)
            assert agent.reg_values(SERVICE_KEY % SERVICE) is None
            assert agent.reg_values(EVENT_SOURCE_KEY % SERVICE) is None
    finally:
        if accepted:
            agent.wine([str(program), "-d", "-c", config])


@pytest.mark.parametrize("options, name", FLAVOURS)
def test_service_serves_passive_checks_until_stopped(service_agent, tmp_path, options, name):
    agent = service_agent
    port = free_port()
    log = tmp_path / "agent.log"
    config = write_config(agent, tmp_path, port=port, log=log)
    command = ["-c", config] + options

    status, _, err = agent.run_agent(["-i"] + command)
    assert status == 0, err
    try:
        status, out, err = agent.run_agent(["-s"] + command)
        assert (status, out) == (0, ""), err
        assert_message(agent, err, "service [%s] started successfully" % name)
        wait_for_port(port)
        assert ask_value(port, "agent.ping") == "1"
        # One process, started by the service manager with the installed command line.
        assert len(processes_with(config)) == 1

        status, out, err = agent.run_agent(["-s"] + command)
        assert (status, out) == (255, ""), err
        assert_error(agent, err, "ERROR: cannot start service [%s]" % name, 1056)

        # The stop is complete when the command returns: the control handler has stopped the
        # agent and reported the service stopped.
        status, out, err = agent.run_agent(["-x"] + command)
        assert (status, out) == (0, ""), err
        assert_message(agent, err, "service [%s] stopped successfully" % name)
        text = read_text(log)
        assert STOPPED in text

        status, out, err = agent.run_agent(["-x"] + command)
        assert (status, out) == (255, ""), err
        assert_error(agent, err, "ERROR: cannot stop service [%s]" % name, 1062)
    finally:
        status, _, err = agent.run_agent(["-d"] + command)
    assert status == 0, err

    # The service process has ended.
    wait_for(lambda: not processes_with(config), timeout=15, what="the service process to end")
    assert not accepting(port)

    messages = [re.sub(r"^ *\d+:\d{8}:\d{6}\.\d{3} ", "", line) for line in text.splitlines()]
    assert messages[:2] == [STARTED, "using configuration file: %s" % config]
    assert "Got signal. Exiting ..." not in messages
    assert messages.index("Yelvan Agent shutdown requested") < messages.index(STOPPED)
    assert messages[-1] == STOPPED


@pytest.mark.parametrize("options, name", FLAVOURS)
@pytest.mark.parametrize("bad, message", [
    # Found by the configuration reader, before the LogFile line that follows it.
    ("Foo=1\n", "unknown parameter [Foo] in config file [%(config)s], line 4"),
    # Found after the whole file is read.
    ("SourceIP=nowhere\n", "invalid \"SourceIP\" configuration parameter: 'nowhere'"),
], ids=["unknown-parameter", "bad-value"])
def test_service_with_a_bad_configuration_says_why_in_its_log(service_agent, tmp_path, options,
                                                              name, bad, message):
    """A service has no standard error: what stops it before its log is open must still reach
    the log file it names (and the event log, which Wine keeps nothing of)."""
    agent = service_agent
    port = free_port()
    log = tmp_path / "agent.log"
    good = write_config(agent, tmp_path, port=port)
    command = ["-c", good] + options
    status, _, err = agent.run_agent(["-i"] + command)
    assert status == 0, err
    try:
        # The installed file goes bad afterwards, as an administrator's edit would make it.
        path = tmp_path / "agent.conf"
        text = path.read_text()
        lines = text.splitlines(keepends=True)
        path.write_text("".join(lines[:3]) + bad + "".join(lines[3:]) +
                        "LogFile=%s\n" % agent.native_path(log))
        # The agent's own -s reads the file first and would refuse it: the service manager
        # starts the service without asking the agent.
        started = agent.wine(["sc", "start", name])
        # A loaded two-core machine starts services under Wine slowly.
        wait_for(lambda: log.exists() and message % {"config": good} in read_text(log),
                 timeout=40, what="the reason in the service's log file (sc start: %r)" % (started,))
        wait_for(lambda: not processes_with(good), timeout=20, what="the service process to end")
        assert not accepting(port)
        records = [re.sub(r"^ *\d+:\d{8}:\d{6}\.\d{3} ", "", line)
                   for line in read_text(log).splitlines()]
        assert records == [message % {"config": good}]
    finally:
        path.write_text(text)
        status, _, err = agent.run_agent(["-d"] + command)
    assert status == 0, err


def test_service_stop_ends_a_running_command(service_agent, tmp_path):
    # A listener runs a command for Timeout=30 seconds: the service stop ends the command's job,
    # so the service is stopped within about two seconds.
    import threading
    import time
    from conftest import PassiveClient
    agent = service_agent
    port = free_port()
    log = tmp_path / "agent.log"
    marker = tmp_path / "running"
    config = write_config(agent, tmp_path, port=port, log=log,
                          extra="Timeout=30\nEnableRemoteCommands=1\n")
    command = "echo started> %s & ping -n 31 127.0.0.1 >nul" % agent.native_path(marker)
    status, _, err = agent.run_agent(["-i", "-c", config])
    assert status == 0, err
    try:
        status, _, err = agent.run_agent(["-s", "-c", config])
        assert status == 0, err
        wait_for_port(port)
        answers = []
        with PassiveClient(port, timeout=40) as client:
            client.send(b'system.run["%s"]\n' % command.encode())
            reader = threading.Thread(target=lambda: answers.append(client.read_all()))
            reader.start()
            wait_for(marker.exists, what="the command to start")
            started = time.monotonic()
            status, out, err = agent.run_agent(["-x", "-c", config])
            took = time.monotonic() - started
            reader.join(10)
        assert (status, out) == (0, ""), err
        assert_message(agent, err, "service [%s] stopped successfully" % SERVICE)
        # The stop command's own start under Wine is part of the figure.
        assert took < 3, took
        assert STOPPED in read_text(log)
    finally:
        status, _, err = agent.run_agent(["-d", "-c", config])
    assert status == 0, err
    wait_for(lambda: not processes_with(config), timeout=15, what="the service process to end")


def test_uninstall_succeeds_without_the_event_source(service_agent, tmp_path):
    agent = service_agent
    config = write_config(agent, tmp_path)
    status, _, err = agent.run_agent(["-i", "-c", config])
    assert status == 0, err
    status, _, err = agent.wine(["reg", "delete", EVENT_SOURCE_KEY % SERVICE, "/f"])
    assert status == 0, err

    status, out, err = agent.run_agent(["-d", "-c", config])
    assert (status, out) == (0, ""), err
    assert_message(agent, err, "service [%s] uninstalled successfully" % SERVICE)
    assert_error(agent, err, "unable to uninstall event source [%s]" % SERVICE, 2)
    assert agent.reg_values(SERVICE_KEY % SERVICE) is None


@pytest.mark.parametrize("option", ["-s", "-x", "-d"])
def test_commands_on_a_service_that_is_not_installed(service_agent, tmp_path, option):
    agent = service_agent
    status, out, err = agent.run_agent([option, "-c", write_config(agent, tmp_path)])
    assert (status, out) == (255, ""), err
    assert_error(agent, err, "ERROR: cannot open service [%s]" % SERVICE, 1060)


def test_started_from_a_console_the_agent_runs_in_the_foreground(service_agent, tmp_path):
    agent = service_agent
    port = free_port()
    log = tmp_path / "agent.log"
    running = agent.start(["-c", write_config(agent, tmp_path, port=port, log=log)])
    try:
        wait_for_port(port)
        assert ask_value(port, "agent.ping") == "1"
    finally:
        status, out, err = running.stop()
    assert (status, out) == (0, ""), err
    assert error_line(agent.name, re.escape(BANNER)).search(err), err
    assert "Yelvan Agent shutdown requested" not in read_text(log)


@pytest.mark.parametrize("option", ["-i", "-d", "-s", "-x"])
def test_service_commands_elsewhere_than_on_windows(agent_bin, make_config, run_agent, option):
    if agent_bin.is_windows:
        pytest.skip("the service manager is there")
    status, out, err = run_agent([option, "-c", make_config("Server=127.0.0.1\n")])
    assert (status, out) == (255, ""), err
    assert "only available on Windows" in err

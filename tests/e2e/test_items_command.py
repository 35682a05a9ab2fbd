# system.run and user parameters through test mode (-t), which is gated by EnableRemoteCommands
# like a server's request, and through HostnameItem, which is the agent's own: waiting and detached
# runs, time-outs that leave no process behind, the output limit, NUL bytes, special characters.
import re
import time

import pytest

from conftest import (NOT_SUPPORTED, ask_value, evaluate, free_port, item_value, read_text,
                      start_configured, wait_for)

def timed_evaluate(agent_bin, config, key, timeout=60):
    """(kind letter, value) of one key evaluated with -t, and the seconds it took."""
    start = time.monotonic()
    value = evaluate(agent_bin, key, config=config, timeout=timeout)
    return value, time.monotonic() - start


class Shell:
    """Commands for the binary's command interpreter: sh for Linux, cmd under Wine."""

    def __init__(self, agent_bin):
        self.agent = agent_bin
        self.windows = agent_bin.is_windows

    def path(self, p):
        return self.agent.native_path(p)

    def append_forever(self, path):
        """A command that appends a line to `path` about every second until it is killed."""
        if self.windows:
            # Unquoted: the scratch paths hold no blanks, and quotes would have to pass start.
            assert " " not in self.path(path)
            return ("for /L %%i in (1,1,600) do (echo x>>%s & ping -n 2 127.0.0.1 >nul )"
                    % self.path(path))
        return "while :; do echo x >> '%s'; sleep 0.2; done" % path

    def in_background(self, command):
        """`command` started in the background, keeping the output pipe open, then a quick exit."""
        if self.windows:
            return 'start /b cmd /c "%s" & echo started' % command
        return "(%s) & echo started" % command

    def print_file(self, path):
        return ("type \"%s\"" if self.windows else "cat '%s'") % self.path(path)


def in_key(command):
    """`command` as the quoted first parameter of a key."""
    return '"%s"' % command.replace('"', '\\"')


@pytest.fixture
def shell(agent_bin):
    return Shell(agent_bin)


def assert_stopped_growing(path, period=2.5):
    """The writer of `path` is gone: its size stays the same over more than one write period."""
    before = path.stat().st_size if path.exists() else -1
    time.sleep(period)
    after = path.stat().st_size if path.exists() else -1
    assert before == after, "the command's process is still running"


def test_remote_commands_are_refused_unless_enabled(agent_bin, make_config):
    for lines, expected in (("EnableRemoteCommands=0\n", NOT_SUPPORTED), ("", NOT_SUPPORTED),
                            ("EnableRemoteCommands=1\n", ("t", "test"))):
        assert evaluate(agent_bin, "system.run[echo test]", config=make_config(lines)) == expected


@pytest.mark.parametrize("enabled, answer", [(0, "YVN_NOTSUPPORTED"), (1, "test")])
def test_remote_commands_from_a_server(agents, agent_bin, make_config, tmp_path, enabled, answer):
    log = tmp_path / "agent.log"
    port = free_port()
    start_configured(agents, agent_bin, make_config, log,
                     {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
                      "Hostname": "e2e-host", "StartAgents": 1, "EnableRemoteCommands": enabled,
                      "LogRemoteCommands": 1},
                     "agent #1 started [listener #1]")
    assert ask_value(port, "system.run[echo test]") == answer
    assert ask_value(port, "system.run[echo test,nowait]") == ("1" if enabled else answer)
    # Refused requests never reach the handler, so only allowed ones are logged.
    logged = "Executing command 'echo test'" in read_text(log)
    assert logged == bool(enabled), read_text(log)


def test_the_agents_own_keys_run_commands_even_when_remote_commands_are_off(agent_bin,
                                                                             make_config):
    config = make_config("EnableRemoteCommands=0\nHostnameItem=system.run[echo fromcommand]\n")
    assert evaluate(agent_bin, "agent.hostname", config=config) == ("s", "fromcommand")


@pytest.mark.parametrize("key, expected", [
    ("system.run[echo test,wait]", ("t", "test")),
    ("system.run[exit 0]", NOT_SUPPORTED),
    ("system.run[,wait]", NOT_SUPPORTED),
    ("system.run[echo test,later]", NOT_SUPPORTED),
    ("system.run[echo test,wait,x]", NOT_SUPPORTED),
])
def test_system_run_parameters(agent_bin, make_config, key, expected):
    config = make_config("EnableRemoteCommands=1\nLogRemoteCommands=1\n")
    assert evaluate(agent_bin, key, config=config) == expected


def test_nowait_returns_at_once_and_the_command_runs_on(agent_bin, make_config, shell, tmp_path):
    marker = tmp_path / "marker"
    if shell.windows:
        command = "ping -n 2 127.0.0.1 >nul & echo done>\"%s\"" % shell.path(marker)
    else:
        command = "sleep 1; echo done > '%s'" % marker
    config = make_config("EnableRemoteCommands=1\n")
    value, took = timed_evaluate(agent_bin, config, "system.run[%s,nowait]" % in_key(command))
    assert value == ("u", "1")
    assert not marker.exists() or took >= 1
    wait_for(marker.exists, timeout=20, what="the detached command")


def test_a_command_that_times_out_is_ended(agent_bin, make_config, shell, tmp_path):
    trace = tmp_path / "trace"
    config = make_config("EnableRemoteCommands=1\nTimeout=2\n")
    value, took = timed_evaluate(agent_bin, config,
                                 "system.run[%s]" % in_key(shell.append_forever(trace)))
    assert value == NOT_SUPPORTED
    assert 1.5 < took < 15
    assert_stopped_growing(trace)


def test_a_background_child_holding_the_pipe_is_ended(agent_bin, make_config, shell, tmp_path):
    trace = tmp_path / "trace"
    config = make_config("EnableRemoteCommands=1\nTimeout=2\n")
    command = shell.in_background(shell.append_forever(trace))
    value, took = timed_evaluate(agent_bin, config, "system.run[%s]" % in_key(command))
    # The reader waits for the pipe to close, which only the child could do.
    assert value == NOT_SUPPORTED
    assert 1.5 < took < 15
    wait_for(trace.exists, timeout=5, what="the background child's first line")
    assert_stopped_growing(trace)


def test_output_over_512_kb_and_output_with_a_nul_byte(agent_bin, make_config, shell, tmp_path):
    big = tmp_path / "big"
    big.write_bytes((b"y" * 1023 + b"\n") * 600)
    with_nul = tmp_path / "with_nul.txt"
    with_nul.write_bytes(b"before\0after\n")
    config = make_config("EnableRemoteCommands=1\nTimeout=3\n"
                         "UserParameter=print.big,%s\n" % shell.print_file(big) +
                         "UserParameter=print.nul,%s\n" % shell.print_file(with_nul))
    for key in ("system.run[%s]" % in_key(shell.print_file(big)), "print.big"):
        value, took = timed_evaluate(agent_bin, config, key)
        assert value == NOT_SUPPORTED, key
        assert took < 15
    # Of each piece read only the part before its first NUL is kept.
    assert evaluate(agent_bin, "print.nul", config=config) == ("t", "before")
    # Just under the limit still arrives whole.
    fits = tmp_path / "fits"
    fits.write_bytes((b"z" * 1023 + b"\n") * 500)
    value = evaluate(agent_bin, "print.fits",
                     config=make_config("UserParameter=print.fits,%s\n" % shell.print_file(fits)))
    assert value[0] == "t" and value[1].replace("\n", "") == "z" * 1023 * 500


def test_user_parameters(agent_bin, make_config, shell):
    blank = "echo." if shell.windows else "printf ' \\t\\n\\n'"
    config = make_config("UserParameter=my.echo[*],echo $1 $2 $$ $0\n"
                         "UserParameter=my.blank,%s\n" % blank +
                         "UserParameter=my.fixed,echo fixed\n")
    value = evaluate(agent_bin, "my.echo[a]", config=config)
    # The command run is "echo a  $ echo $1 $2 $$ $0"; sh expands what is left, cmd does not.
    if shell.windows:
        assert value == ("t", "a  $ echo $1 $2 $$ $0")
    else:
        assert value[0] == "t" and re.fullmatch(r"a \$ echo \d+ sh", value[1]), value
    assert evaluate(agent_bin, "my.blank", config=config) == ("t", "")
    assert evaluate(agent_bin, "my.fixed", config=config) == ("t", "fixed")
    assert evaluate(agent_bin, "my.fixed[x]", config=config) == NOT_SUPPORTED
    # User parameters are not remote commands: EnableRemoteCommands does not gate them.
    assert evaluate(agent_bin, "system.run[echo x]", config=config) == NOT_SUPPORTED


def test_special_characters_in_user_parameter_arguments(agent_bin, make_config):
    lines = "UserParameter=my.echo[*],echo [$1]\n"
    key = "my.echo[x;echo y]"
    status, out, err = agent_bin.run_agent(["-c", make_config(lines), "-t", key])
    assert status == 0 and item_value(key, out) == NOT_SUPPORTED, err
    assert "item [my.echo[x;echo y]] error: special characters" in err
    value = evaluate(agent_bin, key, config=make_config(lines + "UnsafeUserParameters=1\n"))
    assert value[0] == "t" and value[1].startswith(("[x;", "[x\n")), value


@pytest.mark.parametrize("argument", ["%PATH%", "%USERNAME%", "%COMSPEC%", "a^b"])
def test_cmd_expansion_characters_in_user_parameter_arguments(agent_bin, make_config, argument):
    # cmd expands %VARIABLE% (any allowed server could read the agent's environment) and takes ^
    # as its escape: the Windows build refuses both; sh gives them no meaning.
    lines = "UserParameter=my.echo[*],echo [$1]\n"
    key = "my.echo[%s]" % argument
    status, out, err = agent_bin.run_agent(["-c", make_config(lines), "-t", key])
    assert status == 0, err
    if agent_bin.is_windows:
        assert item_value(key, out) == NOT_SUPPORTED
        assert ("item [%s] error: special characters \"\\, ', \", `, *, ?, [, ], {, }, ~, $, !, "
                "&, ;, (, ), <, >, |, #, @, %%, ^, 0x0a\" are not allowed" % key) in err, err
    else:
        assert item_value(key, out) == ("t", "[%s]" % argument)
    value = evaluate(agent_bin, key, config=make_config(lines + "UnsafeUserParameters=1\n"))
    assert value[0] == "t", value


def test_a_command_line_with_every_special_character(agent_bin, make_config):
    """Whatever the interpreter makes of it, the answer comes back well-formed and in time."""
    special = "!#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"
    config = make_config("EnableRemoteCommands=1\nTimeout=3\nUnsafeUserParameters=1\n"
                         "UserParameter=my.echo[*],echo $1\n")
    for key in ('system.run["echo \\"%s\\""]' % special, 'my.echo["%s"]' % special):
        value, took = timed_evaluate(agent_bin, config, key)
        assert value[0] in "tm" and took < 15, (key, value)


def _pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("timeout_path", [False, True], ids=["returns", "times-out"])
def test_a_descendant_in_its_own_session_ends_with_the_call(agent_bin, make_config, tmp_path,
                                                            timeout_path):
    # setsid takes the descendant out of the command's process group and session; on Windows the
    # job object ends every descendant (test_a_background_child_holding_the_pipe_is_ended).
    if agent_bin.is_windows:
        pytest.skip("sh and setsid are the Linux build's")
    pid_file = tmp_path / "escaped.pid"
    tail = "sleep 30" if timeout_path else "echo x"
    command = ("setsid sh -c 'echo $$ > %s; exec sleep 79' >/dev/null 2>&1 & "
               "while [ ! -s %s ]; do sleep 0.05; done; %s" % (pid_file, pid_file, tail))
    value, took = timed_evaluate(agent_bin, make_config("EnableRemoteCommands=1\nTimeout=3\n"),
                                 "system.run[%s]" % in_key(command))
    assert value == (NOT_SUPPORTED if timeout_path else ("t", "x"))
    pid = int(pid_file.read_text())
    wait_for(lambda: not _pid_alive(pid), 2, "sleep 79 (pid %d) to end with the call" % pid)

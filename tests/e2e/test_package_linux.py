# The systemd unit of the Linux agent: the command line it starts runs the agent in the
# foreground (it answers and is still the started process), a stop by the unit's signal ends it
# with status 0, and the unit asks for a restart only on failure.
import configparser
import shlex
import signal
import shutil
import subprocess

import pytest

from conftest import REPO, Agent, _linux_binary, ask_value, free_port, read_text, wait_for

UNIT = REPO / "packaging" / "linux" / "yelvan_vadido.service"


def unit():
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read_string(UNIT.read_text())
    return parser


def test_unit_restarts_on_failure_and_stops_with_sigterm():
    service = unit()["Service"]
    assert service["Type"] == "simple"
    assert service["Restart"] == "on-failure"
    assert service["KillSignal"] == "SIGTERM"
    command = shlex.split(service["ExecStart"])
    assert command[1:] == ["-c", "/etc/yelvan_vadido/yelvan_vadido.conf"]
    assert unit()["Install"]["WantedBy"] == "multi-user.target"


def test_unit_passes_systemd_verification(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed")
    # The unit names the installed binary; verify a copy that names the one under test.
    copy = tmp_path / UNIT.name
    copy.write_text(UNIT.read_text().replace("/usr/local/sbin/yelvan_vadido",
                                             str(_linux_binary())))
    done = subprocess.run([analyze, "verify", str(copy)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


def test_unit_command_runs_in_the_foreground_until_sigterm(tmp_path):
    binary = _linux_binary()
    if not binary.exists():
        pytest.skip("%s is not built" % binary)
    port = free_port()
    log = tmp_path / "agent.log"
    conf = tmp_path / "yelvan_vadido.conf"
    conf.write_text("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nHostname=unit-host\n"
                    "LogFile=%s\n" % (port, log))
    command = shlex.split(unit()["Service"]["ExecStart"])
    command[0] = str(binary)
    command[command.index("-c") + 1] = str(conf)

    running = Agent("linux", binary).start(command[1:])
    try:
        wait_for(lambda: "agent #1 started [listener #1]" in read_text(log), timeout=15,
                 what="the listener to start")
        assert ask_value(port, "agent.ping") == "1"
        # Still the process systemd started: it did not go to the background.
        assert running.proc.poll() is None
        status, _, err = running.stop(timeout=15, sig=signal.SIGTERM)
    finally:
        if running.proc.poll() is None:
            running.proc.kill()
    assert status == 0, err
    assert "Yelvan Agent stopped." in read_text(log)


def test_stripped_agent_runs_and_names_its_debug_file(tmp_path):
    """What make dist-linux ships: the agent without its debug information, which stays in a file
    of its own that the agent names."""
    built = _linux_binary()
    if not built.exists():
        pytest.skip("%s is not built" % built)
    shipped, debug = tmp_path / "dist" / "yelvan_vadido", tmp_path / "yelvan_vadido.debug"
    subprocess.run([str(REPO / "packaging" / "strip-debug"), "objcopy", str(built), str(shipped),
                    str(debug)], check=True, timeout=120)
    headers = lambda path: subprocess.run(["objdump", "-h", str(path)], capture_output=True,
                                          text=True, check=True).stdout
    assert ".debug_info" not in headers(shipped)
    assert ".gnu_debuglink" in headers(shipped)
    assert ".debug_info" in headers(debug)
    assert shipped.stat().st_size < built.stat().st_size
    # The debugger finds the debug file through the link, by its name beside the program.
    link = subprocess.run(["readelf", "--string-dump=.gnu_debuglink", str(shipped)],
                          capture_output=True, check=True).stdout
    assert b"yelvan_vadido.debug" in link
    done = subprocess.run([str(shipped), "-V"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 1 and done.stdout.startswith("Yelvan Agent Linux"), done.stderr

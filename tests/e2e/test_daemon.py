# The running agent: its thread table as the banners show it, and the console stop with every
# thread joined.
import re
import signal
import socket
import time

import pytest

from conftest import (PassiveClient, ask_value, frame, free_port, read_text, start_configured,
                      wait_for)

PREFIX = r"^ *(\d+):\d{8}:\d{6}\.\d{3} "
STOPPED = "Yelvan Agent stopped. Yelvan 2.2.9rc1 (revision 0)."


def messages(log):
    """The messages of the log, without their prefixes."""
    return [re.sub(PREFIX, "", line) for line in read_text(log).splitlines()]


def start_lines(log, count):
    """The thread start messages, once `count` of them are in the log (threads start in any
    order, so the last one named need not be the last one written)."""
    started = lambda: [m for m in messages(log) if " started [" in m]
    wait_for(lambda: len(started()) >= count, what="%d thread start messages" % count)
    return started()


def config(port, **params):
    values = {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
              "Hostname": "e2e-host"}
    values.update(params)
    return values


def stop_within(running, seconds, sig=signal.SIGINT):
    started = time.monotonic()
    status, out, err = running.stop(sig=sig)
    elapsed = time.monotonic() - started
    assert status == 0, err
    assert elapsed < seconds, elapsed
    return out, err


def assert_stopped_in_order(log, stop_messages):
    """The signal was taken and every worker logged its stop before the stop banner, which comes
    last. (Workers may stop before "Got signal. Exiting ..." is written: the stop request wakes
    them first.)"""
    text = messages(log)
    assert text[-1] == STOPPED, text
    assert "Got signal. Exiting ..." in text
    assert sorted(m for m in text[:-1] if m.endswith(" stopped")) == sorted(stop_messages), text


def test_listener_threads_and_their_stop(agents, agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    port = free_port()
    running = start_configured(agents, agent_bin, make_config, log,
                               config(port, StartAgents=3), "agent #3 started [listener #3]")
    started = start_lines(log, 4)
    assert sorted(started) == ["agent #0 started [collector]", "agent #1 started [listener #1]",
                               "agent #2 started [listener #2]", "agent #3 started [listener #3]"]
    stop_within(running, 2)
    assert_stopped_in_order(log, ["yelvan_vadido collector stopped"] +
                            ["yelvan_vadido listener stopped"] * 3)


def test_no_listener_and_two_active_check_threads(agents, agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    port = free_port()
    active = "127.0.0.1:%d,127.0.0.1:%d" % (free_port(), free_port())
    running = start_configured(agents, agent_bin, make_config, log,
                               config(port, StartAgents=0, ServerActive=active),
                               "agent #2 started [active checks #2]")
    started = start_lines(log, 3)
    assert sorted(started) == ["agent #0 started [collector]",
                               "agent #1 started [active checks #1]",
                               "agent #2 started [active checks #2]"]
    # No socket was opened.
    with socket.socket() as s:
        s.settimeout(5)
        assert s.connect_ex(("127.0.0.1", port)) != 0
    stop_within(running, 2)
    assert_stopped_in_order(log, ["yelvan_vadido collector stopped"] +
                            ["yelvan_vadido active check stopped"] * 2)


SIGNALS = [pytest.param(signal.SIGINT, id="SIGINT"), pytest.param(signal.SIGTERM, id="SIGTERM")]


@pytest.mark.parametrize("sig", SIGNALS)
def test_stop_signal_ends_with_status_0(agents, agent_bin, make_config, tmp_path, sig):
    if agent_bin.is_windows and sig == signal.SIGTERM:
        pytest.skip("Wine ends a program at once on SIGTERM, without its console handler")
    log = tmp_path / "agent.log"
    port = free_port()
    active = "127.0.0.1:%d" % free_port()
    running = start_configured(agents, agent_bin, make_config, log,
                               config(port, StartAgents=2, ServerActive=active, DebugLevel=4),
                               "agent #3 started [active checks #1]")
    assert ask_value(port, "agent.ping") == "1"
    stop_within(running, 2, sig)
    assert_stopped_in_order(log, ["yelvan_vadido collector stopped",
                                  "yelvan_vadido active check stopped"] +
                            ["yelvan_vadido listener stopped"] * 2)
    assert "yvn_on_exit() called" in messages(log)


def test_stop_while_a_peer_sends_nothing(agents, agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    port = free_port()
    running = start_configured(agents, agent_bin, make_config, log,
                               config(port, StartAgents=1, Timeout=30),
                               "agent #1 started [listener #1]")
    with PassiveClient(port) as silent:
        # Give the listener the time to take the connection and wait on it.
        time.sleep(0.5)
        stop_within(running, 2)
        assert silent.read_all() == b""
    assert_stopped_in_order(log, ["yelvan_vadido collector stopped",
                                  "yelvan_vadido listener stopped"])


def long_command(agent_bin, marker):
    """A command that says it runs (the marker file), then runs for 30 seconds without output."""
    if agent_bin.is_windows:
        return "echo started> %s & ping -n 31 127.0.0.1 >nul" % agent_bin.native_path(marker)
    return "echo started > '%s'; sleep 30" % marker


def test_stop_while_a_command_runs(agents, agent_bin, make_config, tmp_path):
    # With Timeout=30 a command would hold its listener for 30 s: the stop ends the command (the
    # job, or the command's processes) and the listener finishes as after a time-out.
    log = tmp_path / "agent.log"
    marker = tmp_path / "running"
    port = free_port()
    running = start_configured(agents, agent_bin, make_config, log,
                               config(port, StartAgents=1, Timeout=30, EnableRemoteCommands=1),
                               "agent #1 started [listener #1]")
    key = 'system.run["%s"]' % long_command(agent_bin, marker).replace('"', '\\"')
    with PassiveClient(port, timeout=40) as client:
        client.send(key.encode() + b"\n")
        wait_for(marker.exists, what="the command to start")
        stop_within(running, 2)
        # The request is answered as a timed-out command is, or the connection just closes.
        assert client.read_all() in (b"", frame(b"YVN_NOTSUPPORTED"))
    assert_stopped_in_order(log, ["yelvan_vadido collector stopped",
                                  "yelvan_vadido listener stopped"])

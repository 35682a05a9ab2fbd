# The collector through the real agent: CPU items, perf_counter and PerfCounter lines, on Linux
# from /proc and under Wine through the pdh.dll stand-in with scripted counters.
import os
import subprocess
import sys
import time

import pytest

from conftest import ask_value, evaluate, free_port, read_text, start_configured, wait_for
from counter_double import QUEUE, TOTAL, cpu_script, processor, with_counters

NS = "YVN_NOTSUPPORTED"


@pytest.fixture
def counter_agent(agents, agent_bin, make_config, tmp_path):
    """start(script, **params) starts an agent (with the counter stand-in on Windows) serving
    passive checks; returns (running agent, port, log path)."""

    def start(script, **params):
        agent = with_counters(agent_bin, tmp_path / "bin", script)
        log = tmp_path / "collector.log"
        port = free_port()
        config = {"Server": "127.0.0.1", "ListenIP": "127.0.0.1", "ListenPort": port,
                  "Hostname": "e2e-host", "StartAgents": 2}
        config.update(params)
        running = start_configured(agents, agent, make_config, log, config,
                                   "agent #2 started [listener #2]")
        return running, port, log

    return start


def wait_value(port, key, timeout=15):
    """The first answer to `key` that is a value, asked every 0.2 s."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = ask_value(port, key)
        if value != NS:
            return value
        time.sleep(0.2)
    pytest.fail("%s was not answered within %d s" % (key, timeout))


def test_cpu_items(agent_bin, counter_agent):
    running, port, log = counter_agent(cpu_script())
    count = int(ask_value(port, "system.cpu.num"))
    assert count >= 1
    assert ask_value(port, "system.cpu.num[online]") == str(count)
    util = float(wait_value(port, "system.cpu.util"))
    load = float(wait_value(port, "system.cpu.load"))
    if agent_bin.is_windows:
        # Scripted: 37.5 % in total, 10 % times (n + 1) for processor n, a queue of 3.
        for key in ("system.cpu.util", "system.cpu.util[all,system,avg1]",
                    "system.cpu.util[,,avg5]", "system.cpu.util[,,avg15]"):
            assert ask_value(port, key) == "37.500000", key
        assert ask_value(port, "system.cpu.util[0]") == "10.000000"
        assert ask_value(port, "system.cpu.util[%d,,avg15]" % (count - 1)) == "%f" % (10.0 * count)
        assert load == 3.0
        assert float(ask_value(port, "system.cpu.load[percpu,avg5]")) == pytest.approx(3.0 / count)
    else:
        assert 0.0 <= util <= 100.0
        assert load >= 0.0
        assert 0.0 <= float(wait_value(port, "system.cpu.util[%d]" % (count - 1))) <= 100.0
        assert float(ask_value(port, "system.cpu.load[percpu,avg15]")) >= 0.0
    for key in ("system.cpu.util[%d]" % count, "system.cpu.util[-1]", "system.cpu.util[x]",
                "system.cpu.util[,user]", "system.cpu.util[,idle]", "system.cpu.util[,,avg2]",
                "system.cpu.util[,,,]", "system.cpu.load[x]", "system.cpu.load[PERCPU]",
                "system.cpu.load[,avg3]", "system.cpu.load[,,]", "system.cpu.num[max]",
                "system.cpu.num[online,]"):
        assert ask_value(port, key) == NS, key


def test_cpu_items_need_the_running_collector(agent_bin):
    assert evaluate(agent_bin, "system.cpu.util") == ("m", NS)
    assert evaluate(agent_bin, "system.cpu.num")[0] == "u"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a Linux busy loop")
def test_busy_child_raises_cpu_util(agent_bin, counter_agent):
    if agent_bin.is_windows:
        pytest.skip("processor time under Wine comes from the scripted stand-in")
    running, port, log = counter_agent([])
    count = int(ask_value(port, "system.cpu.num"))
    # The average of the values held so far: one per second since the start.
    baseline = float(wait_value(port, "system.cpu.util[,,avg1]"))
    busy = [subprocess.Popen([sys.executable, "-c", "import time\nend = time.time() + 40\n"
                              "while time.time() < end: pass\n"]) for _ in range(count)]
    try:
        target = baseline + min(20.0, (100.0 - baseline) / 2)
        wait_for(lambda: float(ask_value(port, "system.cpu.util[,,avg1]")) > target, timeout=25,
                 what="system.cpu.util[,,avg1] to rise above %.1f from %.1f" % (target, baseline))
    finally:
        for child in busy:
            child.kill()
            child.wait()


def test_averages_follow_the_script_and_survive_failures(agent_bin, counter_agent):
    if not agent_bin.is_windows:
        pytest.skip("needs scripted counters")
    # 10 % for collections 1 to 5, then 70 %; collections 8 to 10 fail, the readings of the
    # total at 12 and 13 are invalid and those at 15 and 16 go backwards: the history is kept
    # and the average goes on.
    script = cpu_script()
    script = [f for f in script if f[1] != TOTAL]
    script.append(("counter", TOTAL, "rate", ",".join(["10"] * 5 + ["70"] * 100)))
    script.append(("fail_collect", "8", "11"))
    script.append(("fail_read", TOTAL, "12", "14"))
    script.append(("negative", TOTAL, "15", "17"))  # readings going backwards: left out
    running, port, log = counter_agent(script)
    # After c collections with n of them stored (from the second on): the mean of
    # 4 values of 10 and the rest 70.
    possible = {"%f" % ((10.0 * 4 + 70.0 * (n - 4)) / n) for n in range(5, 60)}
    possible |= {"10.000000"}
    seen = []
    deadline = time.monotonic() + 25
    while time.monotonic() < deadline and len(seen) < 14:
        values = {ask_value(port, "system.cpu.util[,,%s]" % m) for m in ("avg1", "avg5", "avg15")}
        if len(values) > 1:
            continue  # a pass came between the questions
        if values != {NS}:
            # Under a minute all three averages are over the same values.
            value = values.pop()
            assert value in possible, value
            if not seen or seen[-1] != value:
                seen.append(value)
        else:
            assert not seen, "the average stopped answering after %s" % seen
        time.sleep(0.3)
    floats = [float(v) for v in seen]
    assert floats == sorted(floats) and floats[-1] > 40.0, seen
    assert "collector" in read_text(log)


def test_perf_counter_items(agent_bin, counter_agent):
    if agent_bin.is_windows:
        path = "\\System\\Threads"
        script = cpu_script() + [("counter", path, "instant", "5,6,7,8,9,10,11,12,13,14,15,16")]
    else:
        path, script = QUEUE, []
    running, port, log = counter_agent(script, PerfCounter='queue,"%s",5' % path)
    one = float(ask_value(port, "perf_counter[%s]" % path))
    assert one >= 0
    averaged = float(ask_value(port, "perf_counter[%s,3]" % path))
    assert averaged >= 0
    assert float(wait_value(port, "queue")) >= 0  # the PerfCounter line's name
    assert float(ask_value(port, "__UserPerfCounter[queue]")) >= 0
    if agent_bin.is_windows:
        # Numbers in the path are names; the processor counters need two readings.
        assert ask_value(port, "perf_counter[\\238(_Total)\\6]") == "37.500000"
    for key in ("perf_counter[%s,abc]" % path, "perf_counter[%s,-1]" % path,
                "perf_counter[%s,2147483648]" % path, "perf_counter[%s,60,x]" % path,
                "perf_counter[]", "perf_counter[System]", "perf_counter[\\No\\Such]",
                "perf_counter[\\No\\Such,60]", "__UserPerfCounter[other]",
                "__UserPerfCounter[]", "__UserPerfCounter[queue,x]"):
        assert ask_value(port, key) == NS, key
    status, out, err = running.stop()
    text = read_text(log)
    assert status == 0, err + "\n----\n" + text
    assert "yelvan_vadido collector stopped" in text
    assert text.index("yelvan_vadido collector stopped") < text.index("Yelvan Agent stopped")


def test_other_counter_paths_on_linux(agent_bin):
    if agent_bin.is_windows:
        pytest.skip("Linux only")
    for key, supported in (("perf_counter[\\System\\Processor Queue Length]", True),
                           ("perf_counter[\\2\\44]", True),
                           ("perf_counter[\\Processor(_Total)\\% Processor Time]", True),
                           ("perf_counter[\\Memory\\Available Bytes]", False),
                           ("perf_counter[\\Processor(_Total)\\% User Time]", False)):
        value = evaluate(agent_bin, key)
        assert (value[0] == "d") == supported, (key, value)


@pytest.mark.parametrize("line, reason", [
    ("a,\"\\No\\Such\",60", "cannot add counter"),
    ("a,\"\\System\\Processor Queue Length\",x", "cannot add counter"),
])
def test_perf_counter_lines_that_cannot_be_added(agent_bin, tmp_path, make_config, line, reason):
    agent = with_counters(agent_bin, tmp_path / "bin", cpu_script())
    status, out, err = agent.run_agent(["-c", make_config("PerfCounter=%s\n" % line), "-t",
                                        "agent.ping"])
    assert (status, out) == (255, "")
    assert agent.error_line("ERROR: PerfCounter '%s' FAILED: %s" % (line, reason)).search(err), err


def test_first_reading_of_the_system_counter_library(agent_bin):
    """A counter's first reading is computed without an older one: the system's own counter
    library (Wine's under the .exe) is never handed a missing reading."""
    if not agent_bin.is_windows:
        pytest.skip("the system's counter library of Windows")
    for key in ("perf_counter[\\System\\System Up Time]",
                "perf_counter[\\Processor(_Total)\\% Processor Time]"):
        value = evaluate(agent_bin, key)
        assert value[0] == "d", (key, value)

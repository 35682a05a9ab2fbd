# The collector through the real agent: CPU items, perf_counter and PerfCounter lines, on Linux
# from /proc and under Wine through the pdh.dll stand-in with scripted counters.
import os
import subprocess
import sys
import time

import pytest

from conftest import ask_value, evaluate, free_port, read_text, start_configured, wait_for
from counter_double import QUEUE, TOTAL, cpu_script, processor, trace_lines, with_counters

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
    # Where this process may run on fewer processors than the system has (a container, taskset),
    # the children cannot raise the system's figure further than those.
    reachable = 100.0 * min(count, len(os.sched_getaffinity(0))) / count
    try:
        target = baseline + min(20.0, (reachable - baseline) / 2)
        wait_for(lambda: float(ask_value(port, "system.cpu.util[,,avg1]")) > target, timeout=25,
                 what="system.cpu.util[,,avg1] to rise above %.1f from %.1f" % (target, baseline))
    finally:
        for child in busy:
            child.kill()
            child.wait()


def test_averages_follow_the_script_without_readings_that_go_backwards(agent_bin, counter_agent):
    if not agent_bin.is_windows:
        pytest.skip("needs scripted counters")
    # 10 % for collections 1 to 5, then 70 %; the readings of the total at 8 to 10 go backwards:
    # those samples are left out and the average goes on.
    script = cpu_script()
    script = [f for f in script if f[1] != TOTAL]
    script.append(("counter", TOTAL, "rate", ",".join(["10"] * 5 + ["70"] * 100)))
    script.append(("negative", TOTAL, "8", "11"))
    running, port, log = counter_agent(script)
    # After c collections with n of them stored (from the second on): the mean of
    # 4 values of 10 and the rest 70.
    possible = {"%f" % ((10.0 * 4 + 70.0 * (n - 4)) / n) for n in range(5, 60)}
    possible |= {"10.000000"}
    seen = []
    deadline = time.monotonic() + 25
    while time.monotonic() < deadline and len(seen) < 10:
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


def test_counters_that_cannot_be_read_answer_nothing(agent_bin, counter_agent):
    """Averages do not stand still at the values from before a failure: processor 0's readings
    turn invalid from collection 7 on and every collection fails from the 11th on, and what they
    feed answers "not supported" from then on."""
    if not agent_bin.is_windows:
        pytest.skip("needs scripted counters")
    threads = "\\System\\Threads"
    script = cpu_script() + [("counter", threads, "instant", "5"),
                             ("fail_read", processor(0), "7"), ("fail_collect", "11")]
    running, port, log = counter_agent(script, PerfCounter='threads,"%s",5' % threads)
    assert wait_value(port, "system.cpu.util[0]") == "10.000000"
    assert wait_value(port, "threads") == "5.000000"
    averaged = "perf_counter[%s,5]" % threads
    assert ask_value(port, averaged) == "5.000000"

    def first_without_second(first, second):
        # Asked in this order, the second cannot be from an earlier pass than the first.
        return ask_value(port, first) != NS and ask_value(port, second) == NS

    wait_for(lambda: first_without_second("system.cpu.util", "system.cpu.util[0]"), timeout=10,
             what="system.cpu.util[0] to stop answering while system.cpu.util answers")
    wait_for(lambda: ask_value(port, "system.cpu.util") == NS, timeout=10,
             what="system.cpu.util to stop answering once collections fail")
    keys = ("system.cpu.util", "system.cpu.util[,,avg15]", "system.cpu.util[0]",
            "system.cpu.load", "threads", averaged)
    for _ in range(2):
        assert {key: ask_value(port, key) for key in keys} == {key: NS for key in keys}
        time.sleep(1.5)
    status, out, err = running.stop()
    assert status == 0, err


def test_agent_runs_without_its_collector(agent_bin, counter_agent):
    """A counter library whose queries cannot be opened leaves the agent running: the counter
    items answer that the collector is not started, everything else works."""
    if not agent_bin.is_windows:
        pytest.skip("needs the scripted counter library")
    threads = "\\System\\Threads"
    script = cpu_script() + [("counter", threads, "instant", "5"),
                             ("fail_open", "0xC0000BBB")]  # PDH_MEMORY_ALLOCATION_FAILURE
    running, port, log = counter_agent(script, PerfCounter='threads,"%s",5' % threads)
    assert ask_value(port, "agent.ping") == "1"
    assert int(ask_value(port, "system.cpu.num")) >= 1
    for key in ("system.cpu.util", "system.cpu.load[percpu]", "threads",
                "__UserPerfCounter[threads]", "perf_counter[%s]" % threads,
                "perf_counter[%s,60]" % threads):
        assert ask_value(port, key) == NS, key
    status, out, err = running.stop()
    text = read_text(log)
    assert status == 0, err + "\n----\n" + text
    assert "init_perf_collector(): call to PdhOpenQuery() failed: [0xC0000BBB]" in text, text
    assert "PerfCounter '%s' FAILED: collector is not started!" % threads in text, text
    assert "Yelvan Agent stopped" in text


def test_a_counter_whose_instance_comes_later(agent_bin, counter_agent):
    """perf_counter with an interval for an instance that is missing for the first collections:
    the counter the library adds for it does not stay behind in the query, and once the instance
    is there the collector samples the counter, so that averages answer."""
    if not agent_bin.is_windows:
        pytest.skip("needs scripted counters")
    app = "\\Process(app)\\Threads"
    # The value at collection n is n: a single reading is the newest collection, an average
    # is over older ones.
    script = cpu_script() + [("counter", app, "instant", ",".join(str(n) for n in range(1, 1000))),
                             ("exists", app, "10"), ("trace",)]
    running, port, log = counter_agent(script)
    averaged = "perf_counter[%s,30]" % app
    assert ask_value(port, averaged) == NS  # not there yet
    reading = float(wait_value(port, "perf_counter[%s]" % app, timeout=20))
    assert reading >= 10
    assert float(ask_value(port, averaged)) > reading  # one more reading, newer
    time.sleep(2.5)  # two passes of the collector
    newest = float(ask_value(port, "perf_counter[%s]" % app))
    average = float(ask_value(port, averaged))
    assert average <= newest, "a single reading (%s) instead of the average" % average
    status, out, err = running.stop()
    assert status == 0, err

    trace = trace_lines(running.agent)
    registry = next(f[1] for f in trace if f[0] == "add" and f[4] == TOTAL)
    missing = [f for f in trace if f[0] == "add" and f[1] == registry and f[4] == app
               and f[2] == "0x800007D1"]
    assert missing and missing[0][3] != "0", trace
    assert ["close", registry, "0"] in trace, "counters left behind in the query: %s" % trace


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

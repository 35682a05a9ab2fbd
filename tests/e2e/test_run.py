# The agent in the console: start and stop banners in its log file, rotation of the log at start,
# DebugLevel, and errors of the registrations made once the log is open.
import os
import re

from conftest import free_port, read_text, wait_for

PREFIX = r"^ *\d+:\d{8}:\d{6}\.\d{3} "
STARTED = "Starting Yelvan Agent [e2e-host]. Yelvan 2.2.9rc1 (revision 0)."
STOPPED = "Yelvan Agent stopped. Yelvan 2.2.9rc1 (revision 0)."


def run_config(agent_bin, log, extra=""):
    return ("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nHostname=e2e-host\n"
            "LogFile=%s\n%s" % (free_port(), agent_bin.native_path(log), extra))


def record(message):
    return re.compile(PREFIX + re.escape(message) + "$", re.MULTILINE)


def start_and_stop(agent_bin, config, ready):
    """Starts the agent, waits until `ready()` holds, stops it with SIGINT."""
    agent = agent_bin.start(["-c", config])
    try:
        wait_for(lambda: ready() or agent.proc.poll() is not None, what="the agent to start")
    finally:
        result = agent.stop()
    return result


def test_banners_in_the_log_file(agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    config = make_config(run_config(agent_bin, log))
    using = "using configuration file: %s" % config
    status, out, err = start_and_stop(agent_bin, config, lambda: using in read_text(log))
    assert (status, out) == (0, ""), err

    text = read_text(log)
    lines = text.splitlines()
    for line in lines:
        assert re.match(PREFIX, line), line
    # The records of the main thread, told by the thread id of the first one; the workers' own
    # banners come in between.
    main_id = lines[0].split(":")[0]
    main_lines = [line for line in lines if line.split(":")[0] == main_id]
    assert [re.sub(PREFIX, "", line) for line in main_lines] == [
        STARTED, using, "Got signal. Exiting ...", STOPPED]


def test_log_is_rotated_when_above_its_size_limit(agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    old_content = b"x" * 1048576 + b"\n"
    log.write_bytes(old_content)
    config = make_config(run_config(agent_bin, log, "LogFileSize=1\n"))
    status, _, err = start_and_stop(agent_bin, config, lambda: STARTED in read_text(log))
    assert status == 0, err

    assert (tmp_path / "agent.log.old").read_bytes() == old_content
    assert record(STARTED).search(read_text(log))
    assert record(STOPPED).search(read_text(log))


def test_log_at_exactly_the_limit_is_kept(agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    log.write_bytes(b"x" * 1048575 + b"\n")
    config = make_config(run_config(agent_bin, log, "LogFileSize=1\n"))
    status, _, err = start_and_stop(agent_bin, config,
                                    lambda: "using configuration file" in read_text(log))
    assert status == 0, err
    # The first record takes the file past the limit, so the second one rotates it.
    old = read_text(tmp_path / "agent.log.old")
    assert old.startswith("x" * 1048575 + "\n")
    assert record(STARTED).search(old)
    assert record("using configuration file: %s" % config).search(read_text(log))


def test_debug_level_4_writes_debug_records(agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    config = make_config(run_config(agent_bin, log, "DebugLevel=4\n"))
    status, _, err = start_and_stop(agent_bin, config, lambda: STARTED in read_text(log))
    assert status == 0, err
    text = read_text(log)
    assert record("In init_perf_collector()").search(text)
    assert record("yvn_on_exit() called").search(text)


def test_debug_level_3_drops_debug_records(agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    config = make_config(run_config(agent_bin, log, "DebugLevel=3\n"))
    status, _, err = start_and_stop(agent_bin, config, lambda: STARTED in read_text(log))
    assert status == 0, err
    text = read_text(log)
    assert record(STOPPED).search(text)
    assert "In init_perf_collector()" not in text
    assert "yvn_on_exit() called" not in text


def test_debug_level_0_keeps_the_banners_on_standard_error(agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    config = make_config(run_config(agent_bin, log, "DebugLevel=0\n"))
    agent = agent_bin.start(["-c", config])
    # Nothing tells from outside when the start-up is over: stop once the banner is out.
    wait_for(lambda: STARTED.encode() in _peek(agent.err) or agent.proc.poll() is not None,
             what="the start banner")
    status, _, err = agent.stop()
    assert status == 0, err
    assert not log.exists()
    for message in (STARTED, "Got signal. Exiting ...", STOPPED):
        assert agent_bin.error_line(message).search(err), err


def _peek(f):
    return os.pread(f.fileno(), 1 << 20, 0)


def test_bad_alias_is_reported_in_the_log(agent_bin, make_config, tmp_path):
    log = tmp_path / "agent.log"
    config = make_config(run_config(agent_bin, log, "Alias=nocolon\n"))
    status, _, err = agent_bin.run_agent(["-c", config])
    assert status == 255, err
    text = read_text(log)
    assert record(STARTED).search(text)
    assert record("Alias \"nocolon\" FAILED: not colon-separated").search(text)


def test_log_file_that_cannot_be_opened(agent_bin, make_config, tmp_path):
    log = tmp_path / "no" / "such" / "dir" / "agent.log"
    config = make_config(run_config(agent_bin, log))
    status, _, err = agent_bin.run_agent(["-c", config])
    assert status == 255
    assert "unable to open log file [%s]: [2] No such file or directory" % agent_bin.native_path(
        log) in err

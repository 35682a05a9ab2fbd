# Print (-p) and test (-t) modes: the output lines, user parameters, aliases and counters.
import re

import pytest

from conftest import item_value, padded, print_items
from counter_double import cpu_script, with_counters


@pytest.mark.parametrize("key, value", [
    ("agent.ping", " [u|1]"),
    ("agent.version", " [s|2.2.9rc1]"),
    ("no.such.key", " [m|YVN_NOTSUPPORTED]"),
    ("agent.ping[]", " [m|YVN_NOTSUPPORTED]"),
    ("agent.ping[x]", " [m|YVN_NOTSUPPORTED]"),
    ("vfs.file.size[a", " [m|YVN_NOTSUPPORTED]"),
    ("k" * 44, " [m|YVN_NOTSUPPORTED]"),
    ("k" * 45, " [m|YVN_NOTSUPPORTED]"),
    ("k" * 50, " [m|YVN_NOTSUPPORTED]"),
])
def test_test_mode_line(run_agent, tmp_path, key, value):
    status, out, err = run_agent(["-t", key], cwd=tmp_path)
    assert (status, out) == (0, padded(key) + value + "\n"), err


def test_test_mode_pads_to_column_46(run_agent, tmp_path):
    _, out, _ = run_agent(["-t", "agent.ping"], cwd=tmp_path)
    assert out.index("[u|1]") == 46


BUILT_IN_KEYS = 50  # every registered key except __UserPerfCounter


def test_print_mode_lists_every_key_with_sample_parameters(agent_bin, run_agent, tmp_path):
    status, out, err = run_agent(["-p"], cwd=tmp_path)
    assert status == 0, err
    items = print_items(out)
    keys = [key for key, _, _ in items]
    assert len(keys) == BUILT_IN_KEYS
    assert keys[:3] == ["agent.hostname", "agent.ping", "agent.version"]
    assert keys[-1] == "system.hostname"
    # Each system's own sample parameters.
    assert ("vfs.fs.size[c:,free]" if agent_bin.is_windows else "vfs.fs.size[/,free]") in keys
    assert not any(k.startswith("__UserPerfCounter") for k in keys)
    assert items[1] == ("agent.ping", "u", "1")


def test_user_parameters_aliases_and_counters_in_print_mode(agent_bin, make_config, tmp_path):
    # Wine's own counter library lacks the queue length: under Wine the stand-in serves it.
    run_agent = with_counters(agent_bin, tmp_path / "bin", cpu_script()).run_agent
    config = make_config(
        "UserParameter=my.echo[*],echo $1\n"
        "UserParameter=my.fixed,echo fixed\n"
        "Alias=ping.one:agent.ping\n"
        "Alias=version.two:agent.version\n"
        "PerfCounter=queue,\"\\System\\Processor Queue Length\",60\n")
    status, out, err = run_agent(["-c", config, "-p"])
    assert status == 0, err
    items = print_items(out)
    assert len(items) == BUILT_IN_KEYS + 2 + 3
    # User parameters follow the built-in keys by name alone; aliases come last, newest first
    # (the counter's alias was added before the Alias lines).
    assert [key for key, _, _ in items[BUILT_IN_KEYS:]] == ["my.echo", "my.fixed", "version.two",
                                                          "ping.one", "queue"]
    assert items[-3] == ("version.two", "s", "2.2.9rc1")
    assert items[-2] == ("ping.one", "u", "1")


def test_alias_in_test_mode_matches_the_whole_key(make_config, run_agent):
    config = make_config("Alias=ping:agent.ping\n")
    assert run_agent(["-c", config, "-t", "ping"])[:2] == (0, padded("ping") + " [u|1]\n")
    assert run_agent(["-c", config, "-t", "ping[]"])[:2] == (
        0, padded("ping[]") + " [m|YVN_NOTSUPPORTED]\n")


@pytest.mark.parametrize("line, reason", [
    ("a,b,c,d", "required parameter missing"),
    ("a", "cannot parse counter path"),
    ("a,\"\\System\\Threads\"", "cannot parse interval"),
    ("a,\"\\System\\Threads\",12345678", "cannot parse interval"),
    ("a,System,60", "invalid counter path"),
    ("a,\"\\System\\Threads\",0", "cannot add counter"),
    ("a,\"\\System\\Threads\",901", "cannot add counter"),
])
def test_bad_perf_counter_line_ends_with_status_255(agent_bin, make_config, run_agent, line,
                                                    reason):
    status, out, err = run_agent(["-c", make_config("PerfCounter=%s\n" % line), "-t",
                                  "agent.ping"])
    assert (status, out) == (255, "")
    assert agent_bin.error_line("ERROR: PerfCounter '%s' FAILED: %s" % (line, reason)).search(
        err), err


@pytest.mark.parametrize("text, message, code", [
    ("Alias=nocolon\n", "ERROR: Alias \"nocolon\" FAILED: not colon-separated", 255),
    ("Alias=a:agent.ping\nAlias=a:agent.version\n",
     "ERROR: failed to add Alias \"a\": duplicate name", 255),
    ("UserParameter=nocomma\n", "ERROR: cannot add user parameter \"nocomma\": not comma-separated",
     1),
    ("UserParameter=agent.ping,echo\n",
     "ERROR: cannot add user parameter \"agent.ping,echo\": key \"agent.ping\" already exists", 1),
    ("UserParameter=my.key[x],cmd\n",
     "ERROR: cannot add user parameter \"my.key[x],cmd\": syntax error", 1),
])
def test_bad_alias_and_user_parameter_lines(agent_bin, make_config, run_agent, text, message,
                                            code):
    status, out, err = run_agent(["-c", make_config(text), "-p"])
    assert (status, out) == (code, "")
    assert agent_bin.error_line(message).search(err), err


@pytest.mark.parametrize("zone", ["Europe/Dublin", "Australia/Lord_Howe", "America/New_York"])
def test_local_time_offset_is_the_zones_real_offset(agent_bin, run_agent, tmp_path, monkeypatch,
                                                   zone):
    # Dublin's winter time counts as its daylight time and Lord Howe's shift is half an hour:
    # the offset shown must be the one in effect, not the standard offset plus an hour.
    if agent_bin.is_windows and zone != "America/New_York":
        # The .exe takes the bias in effect from the system's zone. Wine 8 builds that zone from
        # the host's and gets these two wrong itself: Dublin becomes a zone of one hour east
        # without daylight time, Lord Howe gets a daylight bias of an hour instead of 30 minutes
        # (GetTimeZoneInformation says so). Real Windows has both zones right.
        pytest.xfail("Wine's own time-zone data for %s" % zone)
    import datetime
    import zoneinfo
    monkeypatch.setenv("TZ", zone)
    key = "system.localtime[local]"
    before = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).utcoffset()
    status, out, err = run_agent(["-t", key], cwd=tmp_path)
    after = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).utcoffset()
    assert status == 0, err
    kind, value = item_value(key, out)
    match = re.fullmatch(r"\d{4}-\d\d-\d\d,\d\d:\d\d:\d\d\.\d{3},([-+])(\d\d):(\d\d)", value)
    assert kind == "s" and match, out
    sign, hours, minutes = match.groups()
    shown = (-1 if sign == "-" else 1) * datetime.timedelta(hours=int(hours), minutes=int(minutes))
    assert shown in (before, after), out

# eventlog[] items seen from outside, against tools/fake_active_server.py on 127.0.0.1: under Wine
# the unmodified .exe reads events served by the wevtapi.dll test double (tests/e2e/wevtapi_double,
# placed beside a copy of the .exe) and sends each new one once; with Wine's own library, and on
# the Linux build, an eventlog[] item is not supported and the agent goes on.
import contextlib
import shutil
import subprocess

import pytest

from conftest import WINERUN, Agent, _windows_binary, wait_for
from test_active import STARTUP, FakeServer, Run, check

DOUBLE = _windows_binary().parent / "test_doubles" / "wevtapi.dll"
# The same double without EvtFormatMessage.
DOUBLE_WITHOUT_FORMAT = _windows_binary().parent / "test_doubles" / "without_format" / "wevtapi.dll"
NOT_FOUND6 = (
    "The description for Event ID:%d in Source:'%s' cannot be found. Either the component that "
    "raises this event is not installed on your local computer or the installation is corrupted. "
    "You can install or repair the component on the local computer. If the event originated on "
    "another computer, the display information had to be saved with the event.")


class DoubledAgent(Agent):
    """A copy of the Windows agent with the wevtapi.dll double beside it, chosen over Wine's own
    library; the double serves the events written with write_records()."""

    def __init__(self, directory, double=DOUBLE):
        directory.mkdir()
        exe = directory / _windows_binary().name
        shutil.copy2(_windows_binary(), exe)
        shutil.copy2(double, directory / "wevtapi.dll")
        self.records = directory / "wevtapi-records.txt"
        super().__init__("windows", exe)

    def env(self):
        env = super().env()
        env["YVN_WINEDLLOVERRIDES"] = "wevtapi=n"
        return env

    def write_records(self, channels, events, failures=()):
        """failures: (channel, record id, error): a query's result set fails at that event."""
        lines = ["log\t%s" % c for c in channels]
        lines += ["fail\t%s\t%d\t%d" % f for f in failures]
        for e in events:
            lines.append("\t".join(["event", e.get("channel", "Application"), str(e["id"]),
                                    e.get("provider", "Yelvan-Test"), str(e.get("eventid", 1000)),
                                    str(e.get("level", 4)), str(e.get("keywords", 0)),
                                    str(e.get("time", 1700000000 + e["id"])),
                                    "1" if e.get("metadata", True) else "0",
                                    e.get("message", "event %d" % e["id"])]))
        # Written whole and renamed, so that the double never reads half a file.
        part = self.records.with_suffix(".part")
        part.write_text("\n".join(lines) + "\n", encoding="utf-8")
        part.replace(self.records)


def values_of(server, key):
    return [v for v in server.values() if v["key"] == key]


def wait_for_passes(server, passes=2, what="more passes"):
    """Waits until agent.ping (a check of every pass) has been sent `passes` more times."""
    pings = len(values_of(server, "agent.ping"))
    wait_for(lambda: len(values_of(server, "agent.ping")) >= pings + passes, what=what)


@contextlib.contextmanager
def running(agent, directory, server, **params):
    """The agent against the server; at the end it must still run and stop cleanly on SIGINT."""
    r = Run(agent, directory, [server], **params)
    try:
        yield r
        assert r.alive()
        r.stop()
    finally:
        if r.running is not None:
            r.running.stop()
        server.stop()


@pytest.fixture
def doubled(tmp_path, wine_ready):
    if not _windows_binary().exists() or not DOUBLE.exists():
        pytest.skip("the Windows build with its wevtapi.dll double is not built")
    return DoubledAgent(tmp_path / "agent")


def test_events_through_the_double(doubled, tmp_path):
    events = [
        {"id": 10, "message": "service started", "eventid": 7036},
        {"id": 11, "message": "disk failure on D:", "eventid": 7, "level": 2, "provider": "Disk"},
        # Ids with a gap, and a provider without metadata.
        {"id": 15, "eventid": 33, "level": 3, "provider": "Legacy", "metadata": False},
        {"id": 16, "message": "audit", "eventid": 4625, "level": 0,
         "keywords": "0x8010000000000000", "provider": "Microsoft-Windows-Security-Auditing"},
    ]
    # The skipped log's ids have gaps: FirstID + count - 1 is 4, the newest is 7.
    old_system = [{"id": i, "channel": "System", "message": "old %d" % i} for i in (1, 2, 3, 7)]
    doubled.write_records(["Application", "System"], events + old_system)
    server = FakeServer(tmp_path, "s", [
        check("eventlog[Application]", 1),
        check("eventlog[Application,,\"error|failure audit\"]", 1, "eventlog[errors]"),
        check("eventlog[System,,,,,,skip]", 1),
        check("eventlog[No Such Log]", 1),
        check("agent.ping", 1),
    ])
    with running(doubled, tmp_path, server, BufferSend=1, RefreshActiveChecks=120):
        wait_for(lambda: len(values_of(server, "eventlog[Application]")) >= 4, timeout=STARTUP,
                 what="the four events")
        all_events = values_of(server, "eventlog[Application]")
        assert [v["value"] for v in all_events] == [
            "service started", "disk failure on D:", NOT_FOUND6 % (33, "Legacy"), "audit"]
        assert [v["lastlogsize"] for v in all_events] == [10, 11, 15, 16]
        assert [v["severity"] for v in all_events] == [1, 4, 2, 7]
        assert [v["eventid"] for v in all_events] == [7036, 7, 33, 4625]
        assert [v["source"] for v in all_events] == [
            "Yelvan-Test", "Disk", "Legacy", "Microsoft-Windows-Security-Auditing"]
        assert [v["timestamp"] for v in all_events] == [1700000010, 1700000011, 1700000015,
                                                       1700000016]
        wait_for(lambda: len(values_of(server, "eventlog[errors]")) >= 2, what="filtered events")
        assert [v["value"] for v in values_of(server, "eventlog[errors]")] == [
            "disk failure on D:", "audit"]
        wait_for(lambda: values_of(server, "eventlog[No Such Log]"), what="the unknown log")
        assert [v["value"] for v in values_of(server, "eventlog[No Such Log]")] == [
            "YVN_NOTSUPPORTED"]

        # New events, in both logs: each is sent once; the skipped log starts after its old ones.
        events.append({"id": 17, "message": "later one"})
        doubled.write_records(["Application", "System"], events + old_system + [
            {"id": 8, "channel": "System", "message": "system event"}])
        wait_for(lambda: len(values_of(server, "eventlog[Application]")) >= 5, what="event 17")
        wait_for(lambda: values_of(server, "eventlog[System,,,,,,skip]"), what="the System event")
        wait_for_passes(server)
        assert [v["value"] for v in values_of(server, "eventlog[Application]")][4:] == ["later one"]
        assert [v["value"] for v in values_of(server, "eventlog[System,,,,,,skip]")] == [
            "system event"]


def test_failing_result_set_ends_the_check(doubled, tmp_path):
    """The event log service goes away after two events (RPC_S_SERVER_UNAVAILABLE): each check
    ends there with one warning and the item stays supported; once the service is back the rest
    is sent, each event once."""
    key = "eventlog[Application]"
    events = [{"id": i} for i in range(1, 21)]
    doubled.write_records(["Application"], events, failures=[("Application", 3, 1722)])
    server = FakeServer(tmp_path, "s", [check(key, 1), check("agent.ping", 1)])
    with running(doubled, tmp_path, server, BufferSend=1) as r:
        wait_for(lambda: len(values_of(server, key)) >= 2, timeout=STARTUP,
                 what="the first two events")
        wait_for_passes(server, passes=3)
        assert [v["value"] for v in values_of(server, key)] == ["event 1", "event 2"]
        passes = len(values_of(server, "agent.ping"))
        assert 1 <= r.logged("EvtNext failed: ") <= passes + 1
        assert r.logged('active check "%s" is not supported' % key) == 0

        doubled.write_records(["Application"], events)
        wait_for(lambda: len(values_of(server, key)) >= 20, what="the other events")
        wait_for_passes(server)
        assert [v["lastlogsize"] for v in values_of(server, key)] == list(range(1, 21))


def test_missing_function_of_the_library(doubled, tmp_path):
    """A wevtapi.dll without EvtFormatMessage: the item is not supported, and the log names the
    function and the library."""
    if not DOUBLE_WITHOUT_FORMAT.exists():
        pytest.skip("the double without EvtFormatMessage is not built")
    agent = DoubledAgent(tmp_path / "without", DOUBLE_WITHOUT_FORMAT)
    agent.write_records(["Application"], [{"id": 1}, {"id": 2}])
    server = FakeServer(tmp_path, "s", [check("eventlog[Application]", 1), check("agent.ping", 1)])
    with running(agent, tmp_path, server, BufferSend=1, DebugLevel=4) as r:
        wait_for(lambda: values_of(server, "eventlog[Application]"), timeout=STARTUP,
                 what="the eventlog item's value")
        assert [v["value"] for v in values_of(server, "eventlog[Application]")] == [
            "YVN_NOTSUPPORTED"]
        assert r.logged("function EvtFormatMessage was not found in wevtapi.dll") == 1
        assert r.logged("failed to process eventlog") == 1
        assert r.logged('active check "eventlog[Application]" is not supported') == 1


def test_eventlog_not_supported_without_the_interface(agent_bin, tmp_path):
    """Wine's own wevtapi.dll cannot open a log (and aborts on the calls after that, which must
    never be made); the Linux build has no event logs at all."""
    server = FakeServer(tmp_path, "s", [check("eventlog[Application]", 1), check("agent.ping", 1)])
    with running(agent_bin, tmp_path, server, BufferSend=1) as r:
        wait_for(lambda: values_of(server, "eventlog[Application]"), timeout=STARTUP,
                 what="the eventlog item's value")
        wait_for_passes(server)
        assert [v["value"] for v in values_of(server, "eventlog[Application]")] == [
            "YVN_NOTSUPPORTED"]
        assert r.logged('active check "eventlog[Application]" is not supported') == 1
        if agent_bin.is_windows:
            assert r.logged("cannot open eventlog 'Application'") >= 1
        else:
            assert r.logged("cannot open eventlog 'Application': event logs are not supported "
                            "on this build") == 1


def test_classic_interface_below_version_6(tmp_path, wine_ready):
    """A copy of the .exe that Wine presents as Windows XP (through the prefix's per-program
    version) reads through the classic interface: Wine's registry has the Application log, and
    its stubbed log is empty; a log that is not registered is not supported."""
    if not _windows_binary().exists():
        pytest.skip("the Windows build is not built")
    directory = tmp_path / "xp"
    directory.mkdir()
    exe = directory / "yelvan_classic.exe"
    shutil.copy2(_windows_binary(), exe)
    subprocess.run([str(WINERUN), "reg", "add",
                    "HKCU\\Software\\Wine\\AppDefaults\\yelvan_classic.exe", "/v", "Version",
                    "/t", "REG_SZ", "/d", "winxp", "/f"], check=True, capture_output=True,
                   timeout=60)
    agent = Agent("windows", exe)
    server = FakeServer(tmp_path, "s", [check("eventlog[Application]", 1),
                                        check("eventlog[Not Registered]", 1),
                                        check("agent.ping", 1)])
    with running(agent, tmp_path, server, BufferSend=1, DebugLevel=4) as r:
        wait_for(lambda: values_of(server, "eventlog[Not Registered]"), timeout=STARTUP,
                 what="the unregistered log's value")
        wait_for_passes(server)
        assert [v["value"] for v in values_of(server, "eventlog[Not Registered]")] == [
            "YVN_NOTSUPPORTED"]
        assert r.logged("cannot open eventlog 'Not Registered': [0x00000002]") == 1
        assert values_of(server, "eventlog[Application]") == []
        assert r.logged("In process_eventlog() source:'Application'") >= 2
        assert r.logged("In initialize_eventlog6()") == 0

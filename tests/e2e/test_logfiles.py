# Log files seen from outside: log[] and logrt[] active checks of both binaries against
# tools/fake_active_server.py, with real files written, rotated, truncated and replaced while the
# agent reads them. Every line carries its number, so each test proves that every line arrived
# exactly once.
import json
import os
import shutil
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port, read_text, wait_for
from test_active import STARTUP, FakeServer, Run

# The longest record a check examines; the rest of a longer one is skipped.
READ_BUFFER = 262144


def log_check(key, delay=1, lastlogsize=0, mtime=0):
    return {"key": key, "delay": delay, "lastlogsize": lastlogsize, "mtime": mtime}


def key(name, *params):
    """An item key with its parameters quoted where the key syntax needs it."""
    quoted = []
    for p in params:
        p = str(p)
        if any(c in p for c in ',[]"') or p.startswith(" "):
            p = '"' + p.replace('"', '\\"') + '"'
        quoted.append(p)
    return "%s[%s]" % (name, ",".join(quoted))


def logrt_key(agent_bin, directory, expression, *params):
    """A logrt[] key for the files of `directory` whose names match `expression`."""
    sep = "\\" if agent_bin.is_windows else "/"
    return key("logrt", agent_bin.native_path(directory) + sep + expression, *params)


def numbered(tag, first, count):
    return ["%s %06d" % (tag, i) for i in range(first, first + count)]


def append(path, lines, end="\n"):
    with open(path, "a", encoding="utf-8", newline="") as f:
        f.write("".join(line + end for line in lines))


class LogRun:
    """One agent with a fake server, fed a list of log checks; values() gives the values of one
    key in arrival order."""

    def __init__(self, agent, directory, checks, **params):
        self.agent = agent
        self.directory = directory
        self.server = FakeServer(directory, "s", checks)
        params.setdefault("BufferSend", 1)
        params.setdefault("RefreshActiveChecks", 60)
        self.run = Run(agent, directory, [self.server], **params)

    def values(self, item_key):
        return [v for v in self.server.values() if v["key"] == item_key]

    def texts(self, item_key):
        return [v["value"] for v in self.values(item_key)]

    def wait_texts(self, item_key, count, timeout=30):
        wait_for(lambda: len(self.texts(item_key)) >= count, timeout=timeout,
                 what="%d values of %s (have %d)" % (count, item_key, len(self.texts(item_key))))
        return self.texts(item_key)

    def wait_started(self):
        wait_for(lambda: self.server.messages("active checks"), timeout=STARTUP,
                 what="the first list request")

    def stop(self):
        self.run.stop()
        self.server.stop()


@pytest.fixture
def log_runs():
    runs = []

    def start(agent, directory, checks, **params):
        directory.mkdir(parents=True, exist_ok=True)
        r = LogRun(agent, directory, checks, **params)
        runs.append(r)
        return r

    yield start
    for r in runs:
        if r.run.running is not None and r.run.alive():
            r.run.running.stop()
        r.server.stop()


def assert_exactly_once(received, expected):
    assert len(received) == len(set(received)), "duplicated: %s" % sorted(
        {t for t in received if received.count(t) > 1})[:10]
    missing = [t for t in expected if t not in set(received)]
    assert not missing, "lost %d lines, first %s" % (len(missing), missing[:5])
    assert received == expected


def test_append_incomplete_line_and_skip(agent_bin, tmp_path, log_runs):
    """Lines appended while the agent reads, a last line completed later, the mode skip."""
    d = tmp_path / agent_bin.kind
    d.mkdir()
    app, old = d / "app.log", d / "old.log"
    append(app, numbered("a", 0, 5))
    append(old, numbered("old", 0, 5))
    k_app = key("log", agent_bin.native_path(app))
    k_skip = key("log", agent_bin.native_path(old), "", "", "", "skip")
    r = log_runs(agent_bin, d, [log_check(k_skip), log_check(k_app), log_check("agent.ping")])
    r.wait_started()
    r.wait_texts(k_app, 5, timeout=STARTUP)
    # The skip item was checked in the same pass as the ping, before any new line.
    wait_for(lambda: r.texts("agent.ping"), what="a ping after the first pass")
    append(old, numbered("new", 0, 3))
    with open(app, "a", newline="") as f:
        f.write("a 000005 is")
    time.sleep(2.5)
    assert len(r.texts(k_app)) == 5, "a line without its end was sent"
    with open(app, "a", newline="") as f:
        f.write(" complete\n")
    append(app, numbered("a", 6, 20))
    r.wait_texts(k_app, 26)
    r.wait_texts(k_skip, 3)
    time.sleep(1.5)
    assert_exactly_once(r.texts(k_app),
                        numbered("a", 0, 5) + ["a 000005 is complete"] + numbered("a", 6, 20))
    assert_exactly_once(r.texts(k_skip), numbered("new", 0, 3))
    values = r.values(k_app)
    assert values[-1]["lastlogsize"] == app.stat().st_size
    assert all("mtime" not in v for v in values)
    sizes = [v["lastlogsize"] for v in values]
    assert sizes == sorted(sizes)
    r.stop()


def test_long_line_encodings_template_and_maxlines(agent_bin, tmp_path, log_runs):
    d = tmp_path / agent_bin.kind
    d.mkdir()
    big, u16, be16, tpl, many = (d / n for n in ("big.log", "u16.log", "be16.log", "tpl.log",
                                                 "many.log"))
    append(big, ["b 000000", "x" * 300000, "b 000001"])
    u16_lines = ["\u00e9t\u00e9 %06d \u0416" % i for i in range(4)]
    u16.write_bytes("".join(t + "\r\n" for t in u16_lines).encode("utf-16-le"))
    be16.write_bytes("".join(t + "\n" for t in u16_lines).encode("utf-16-be"))
    append(tpl, ["error %06d disk %d" % (i, i % 3) if i % 2 == 0 else "info %06d" % i
                 for i in range(10)])
    append(many, numbered("m", 0, 10))
    k_big = key("log", agent_bin.native_path(big))
    k_u16 = key("log", agent_bin.native_path(u16), "", "UTF-16LE")
    k_be16 = key("log", agent_bin.native_path(be16), "", "UTF-16BE")
    k_tpl = key("log", agent_bin.native_path(tpl), "error ([0-9]+) disk ([0-9])", "", "", "",
                "\\2:\\1")
    k_many = key("log", agent_bin.native_path(many), "", "", "2")
    r = log_runs(agent_bin, d, [log_check(k) for k in (k_big, k_u16, k_be16, k_tpl, k_many)])
    r.wait_started()
    assert r.wait_texts(k_big, 3, timeout=STARTUP) == ["b 000000", "x" * READ_BUFFER, "b 000001"]
    assert r.wait_texts(k_u16, 4) == u16_lines
    assert r.wait_texts(k_be16, 4) == u16_lines
    assert r.wait_texts(k_tpl, 5) == ["%d:%06d" % (i % 3, i) for i in range(0, 10, 2)]
    assert_exactly_once(r.wait_texts(k_many, 10), numbered("m", 0, 10))
    # Two lines per check of a one-second period: ten lines take at least four more seconds.
    clocks = [v["clock"] for v in r.values(k_many)]
    assert clocks[-1] - clocks[0] >= 4, clocks
    assert r.run.logged("a record longer than 262144 bytes begins with") == 1
    time.sleep(1.5)
    assert len(r.texts(k_big)) == 3 and len(r.texts(k_tpl)) == 5
    r.stop()


def rotate_shift(d, name, keep=8):
    """Moves name.N to name.N+1 (dropping the oldest), as numbered rotation does."""
    oldest = d / ("%s.%d" % (name, keep))
    if oldest.exists():
        oldest.unlink()
    for n in range(keep - 1, 0, -1):
        src = d / ("%s.%d" % (name, n))
        if src.exists():
            os.rename(src, d / ("%s.%d" % (name, n + 1)))


ROTATIONS = ("rename", "copytruncate", "replace")


def rotate(d, scheme, keep=8):
    """Rotates d/app.log: renamed to app.log.1 (a new empty log created), copied to app.log.1 and
    truncated, or copied to app.log.1 and replaced by a new file."""
    app = d / "app.log"
    rotate_shift(d, "app.log", keep)
    if scheme == "rename":
        os.rename(app, d / "app.log.1")
        app.touch()
    elif scheme == "copytruncate":
        shutil.copy2(app, d / "app.log.1")
        with open(app, "r+") as f:
            f.truncate(0)
    else:
        shutil.copy2(app, d / "app.log.1")
        tmp = d / "app.tmp"
        tmp.write_bytes(b"")
        os.replace(tmp, app)


def test_rotation_schemes_step_by_step(agent_bin, tmp_path, log_runs):
    """logrt[] through a rename, a copy-and-truncate, a replacement and a deleted newest file;
    log[] replaced by a shorter file."""
    d = tmp_path / agent_bin.kind
    d.mkdir()
    app, single = d / "app.log", d / "single.log"
    k_rt = logrt_key(agent_bin, d, "app\\.log.*")
    k_log = key("log", agent_bin.native_path(single))
    append(app, numbered("r", 0, 10))
    append(single, numbered("s", 0, 10))
    r = log_runs(agent_bin, d, [log_check(k_rt), log_check(k_log)])
    r.wait_started()
    n = 10
    r.wait_texts(k_rt, n, timeout=STARTUP)
    r.wait_texts(k_log, 10)

    # Rename, copy then truncate, replacement: the tail written before each rotation is read
    # from the rotated file, the lines after it from the new one.
    for scheme in ROTATIONS:
        append(app, numbered("r", n, 3))
        rotate(d, scheme)
        append(app, numbered("r", n + 3, 2))
        n += 5
        r.wait_texts(k_rt, n)

    # The newest file deleted: reading goes on in the files that are left.
    time.sleep(1.1)
    append(d / "app.log.1", numbered("r", n, 2))
    app.unlink()
    n += 2
    r.wait_texts(k_rt, n)

    # log[] replaced by a shorter file: read from its start.
    single.unlink()
    append(single, numbered("t", 0, 2))
    r.wait_texts(k_log, 12)
    time.sleep(1.5)
    assert_exactly_once(r.texts(k_rt), numbered("r", 0, n))
    assert_exactly_once(r.texts(k_log), numbered("s", 0, 10) + numbered("t", 0, 2))
    assert all(v["mtime"] > 0 for v in r.values(k_rt))
    r.stop()


def test_slow_copy_then_truncate_sends_nothing_twice(agent_bin, tmp_path, log_runs):
    """Copy-and-truncate of a log whose copy takes several checks: the copy in the making is not
    read beside its original, and afterwards reading goes on where it stopped."""
    d = tmp_path / agent_bin.kind
    d.mkdir()
    app = d / "app.log"
    k_rt = logrt_key(agent_bin, d, "app\\.log.*")
    append(app, numbered("c", 0, 400))
    r = log_runs(agent_bin, d, [log_check(k_rt)])
    r.wait_started()
    r.wait_texts(k_rt, 400, timeout=STARTUP)
    append(app, numbered("c", 400, 100))
    data = app.read_bytes()
    with open(d / "app.log.1", "wb") as copy:
        for at in range(0, len(data), 700):
            copy.write(data[at:at + 700])
            copy.flush()
            time.sleep(0.4)
    shutil.copystat(app, d / "app.log.1")
    with open(app, "r+") as f:
        f.truncate(0)
    append(app, numbered("c", 500, 5))
    r.wait_texts(k_rt, 505)
    time.sleep(2.5)
    assert_exactly_once(r.texts(k_rt), numbered("c", 0, 505))
    r.stop()


class RotatingWriter(threading.Thread):
    """Appends numbered lines at a steady rate and rotates the log every `period` seconds, by
    rename, copy-and-truncate and replacement in turn. The rotation happens between two lines, so
    no line is ever only in a file the agent cannot read."""

    def __init__(self, directory, rate, period, rotations):
        super().__init__(daemon=True)
        self.d = directory
        self.app = directory / "app.log"
        self.rate, self.period, self.rotations = rate, period, rotations
        self.written = 0
        self.done = threading.Event()
        self.error = None

    def run(self):
        try:
            start = time.monotonic()
            next_rotation = start + self.period
            done_rotations = 0
            with_file = open(self.app, "a", newline="")
            while done_rotations < self.rotations:
                now = time.monotonic()
                due = int((now - start) * self.rate)
                if due > self.written:
                    with_file.write("".join("w %07d\n" % i for i in range(self.written, due)))
                    with_file.flush()
                    self.written = due
                if now >= next_rotation:
                    with_file.close()
                    rotate(self.d, ROTATIONS[done_rotations % len(ROTATIONS)], keep=20)
                    done_rotations += 1
                    next_rotation = now + self.period
                    with_file = open(self.app, "a", newline="")
                time.sleep(0.01)
            with_file.close()
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            self.done.set()


def test_rotation_torture_short(agent_bin, tmp_path, log_runs):
    """A writer at a steady rate rotating every 1.5 s by the three schemes in turn: every line
    once."""
    d = tmp_path / agent_bin.kind
    d.mkdir()
    (d / "app.log").touch()
    k_rt = logrt_key(agent_bin, d, "app\\.log(\\.[0-9]+)?$", "", "", "1000")
    r = log_runs(agent_bin, d, [log_check(k_rt)], BufferSize=1000)
    r.wait_started()
    # The first pass looks at the empty log right after the first list request.
    time.sleep(2)
    writer = RotatingWriter(d, rate=200, period=1.5, rotations=9)
    writer.start()
    writer.done.wait(60)
    assert writer.error is None, writer.error
    r.wait_texts(k_rt, writer.written, timeout=40)
    time.sleep(2)
    assert_exactly_once(r.texts(k_rt), ["w %07d" % i for i in range(writer.written)])
    r.stop()


def test_full_buffer_and_server_outage(agent_bin, tmp_path, log_runs):
    """A buffer that holds two log values at a time, and the server down for half a minute while
    the log grows: nothing lost, nothing twice, in order."""
    d = tmp_path / agent_bin.kind
    d.mkdir()
    app = d / "app.log"
    append(app, numbered("f", 0, 40))
    k_app = key("log", agent_bin.native_path(app))
    r = log_runs(agent_bin, d, [log_check(k_app)], BufferSize=4)
    r.wait_started()
    r.wait_texts(k_app, 40, timeout=STARTUP)

    port = r.server.port
    r.server.stop()
    for i in range(6):
        append(app, numbered("f", 40 + 10 * i, 10))
        time.sleep(5)
    r.server.port = port
    r.server.start()
    r.wait_texts(k_app, 100, timeout=60)
    time.sleep(1.5)
    assert_exactly_once(r.texts(k_app), numbered("f", 0, 100))
    assert r.run.logged("active check data upload to [127.0.0.1:%d] started to fail" % port) == 1
    r.stop()


def test_restart_continues_from_server_lastlogsize(agent_bin, tmp_path, log_runs):
    d = tmp_path / agent_bin.kind
    d.mkdir()
    app = d / "app.log"
    append(app, numbered("p", 0, 10))
    k_app = key("log", agent_bin.native_path(app))
    r = log_runs(agent_bin, d / "first", [log_check(k_app)])
    r.wait_started()
    r.wait_texts(k_app, 10, timeout=STARTUP)
    time.sleep(1.5)
    first = r.values(k_app)
    r.stop()

    append(app, numbered("p", 10, 5))
    # The server remembers how far it got and says so in the next list.
    r2 = log_runs(agent_bin, d / "second",
                  [log_check(k_app, lastlogsize=first[-1]["lastlogsize"])])
    r2.wait_started()
    r2.wait_texts(k_app, 5, timeout=STARTUP)
    time.sleep(2)
    assert_exactly_once([v["value"] for v in first] + r2.texts(k_app), numbered("p", 0, 15))
    r2.stop()


def test_cr_ends_the_last_record_and_its_late_lf_no_other(agent_bin, tmp_path, log_runs):
    """A log whose lines end with CR alone sends its last line at once; an LF written after a CR
    (later, or just past the end of a full read buffer) adds no record and no warning."""
    d = tmp_path / agent_bin.kind
    d.mkdir()
    cr, split = d / "cr.log", d / "split.log"
    cr.write_bytes(b"d1\rd2\r")
    split.write_bytes(b"y" * (READ_BUFFER - 1) + b"\r\nM2\n")
    k_cr = key("log", agent_bin.native_path(cr))
    k_split = key("log", agent_bin.native_path(split))
    r = log_runs(agent_bin, d, [log_check(k_cr), log_check(k_split)])
    r.wait_started()
    assert r.wait_texts(k_cr, 2, timeout=STARTUP) == ["d1", "d2"]
    assert r.wait_texts(k_split, 2) == ["y" * (READ_BUFFER - 1), "M2"]
    with open(cr, "ab") as f:
        f.write(b"\nd3\r")
    r.wait_texts(k_cr, 3)
    time.sleep(1.5)
    assert r.texts(k_cr) == ["d1", "d2", "d3"]
    assert len(r.texts(k_split)) == 2
    assert r.values(k_cr)[-1]["lastlogsize"] == cr.stat().st_size
    assert r.run.logged("a record longer than") == 0
    r.stop()


def test_copy_then_truncate_after_the_log_grew(agent_bin, tmp_path, log_runs):
    """Copy-then-truncate where the log grows between the copy and the truncation, and the agent
    reads the growth meanwhile: the copy, which holds less than was read, is not read again."""
    d = tmp_path / agent_bin.kind
    d.mkdir()
    app = d / "app.log"
    k_rt = logrt_key(agent_bin, d, "app\\.log.*")
    append(app, numbered("c", 0, 400))
    r = log_runs(agent_bin, d, [log_check(k_rt)])
    r.wait_started()
    r.wait_texts(k_rt, 400, timeout=STARTUP)
    shutil.copyfile(app, d / "app.log.1")
    time.sleep(2.5)
    append(app, numbered("c", 400, 20))
    r.wait_texts(k_rt, 420)
    with open(app, "r+") as f:
        f.truncate(0)
    append(app, numbered("c", 420, 5))
    r.wait_texts(k_rt, 425)
    time.sleep(2.5)
    assert_exactly_once(r.texts(k_rt), numbered("c", 0, 425))
    r.stop()


def test_logs_that_begin_alike_and_a_bad_file_name_expression(agent_bin, tmp_path, log_runs):
    """A new log with the long header of the rotated one is read at once; a log truncated and
    written again with the same banner, grown past the old offset, is read from its start; a
    file-name expression that does not compile is reported in the library's words."""
    d = tmp_path / agent_bin.kind
    (d / "rt").mkdir(parents=True)
    app, banner_log = d / "rt" / "app.log", d / "banner.log"
    header, banner = "h" * 600, "b" * 700
    append(app, [header, "old 000001"])
    append(banner_log, [banner] + numbered("first", 0, 50))
    k_rt = logrt_key(agent_bin, d / "rt", "app\\.log.*")
    k_banner = key("log", agent_bin.native_path(banner_log))
    k_bad = logrt_key(agent_bin, d, "app(")
    r = log_runs(agent_bin, d, [log_check(k_rt), log_check(k_banner), log_check(k_bad)])
    r.wait_started()
    r.wait_texts(k_rt, 2, timeout=STARTUP)
    r.wait_texts(k_banner, 51)
    os.rename(app, d / "rt" / "app.log.1")
    append(app, [header, "new 000001"])
    with open(banner_log, "r+", newline="") as f:
        f.truncate(0)
        f.write("".join(line + "\n" for line in [banner] + numbered("second", 0, 100)))
    assert r.wait_texts(k_rt, 4, timeout=6) == [header, "old 000001", header, "new 000001"]
    r.wait_texts(k_banner, 152)
    time.sleep(1.5)
    assert_exactly_once(r.texts(k_banner)[51:], [banner] + numbered("second", 0, 100))
    assert r.run.logged("Cannot compile a regexp describing filename pattern 'app(' for a logrt[] "
                        "item. Error: Unmatched ( or \\(") >= 1
    r.stop()

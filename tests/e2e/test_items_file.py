# The vfs.file.* items on real files through test mode (-t): sizes, times, existence, contents in
# several encodings, line searches, and digests compared with md5sum and cksum.
import hashlib
import os
import random
import re
import subprocess
import threading
import time

import pytest

from conftest import NOT_SUPPORTED, evaluate


class Files:
    """Files in the test's directory, named in keys as the binary expects them."""

    def __init__(self, agent_bin, tmp_path):
        self.agent = agent_bin
        self.dir = tmp_path

    def make(self, name, data):
        path = self.dir / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def key(self, item, path, *params):
        """item["path",params...] with the path quoted."""
        quoted = '"%s"' % self.agent.native_path(path)
        return "%s[%s]" % (item, ",".join((quoted,) + params))


@pytest.fixture
def files(agent_bin, tmp_path):
    return Files(agent_bin, tmp_path)


def test_size_exists_and_times(agent_bin, files, tmp_path):
    five = files.make("five", "12345")
    empty = files.make("empty", b"")
    os.utime(five, (1400000000, 1500000000))
    missing = tmp_path / "missing"
    cases = [
        (files.key("vfs.file.size", five), ("u", "5")),
        (files.key("vfs.file.size", empty), ("u", "0")),
        (files.key("vfs.file.size", files.make("big", b"x" * 70000)), ("u", "70000")),
        (files.key("vfs.file.size", missing), NOT_SUPPORTED),
        (files.key("vfs.file.exists", five), ("u", "1")),
        (files.key("vfs.file.exists", tmp_path), ("u", "0")),
        (files.key("vfs.file.exists", missing), ("u", "0")),
        (files.key("vfs.file.time", five), ("u", "1500000000")),
        (files.key("vfs.file.time", five, "modify"), ("u", "1500000000")),
        (files.key("vfs.file.time", five, "access"), ("u", "1400000000")),
        (files.key("vfs.file.time", five, "bogus"), NOT_SUPPORTED),
        (files.key("vfs.file.time", missing), NOT_SUPPORTED),
    ]
    for key, expected in cases:
        assert evaluate(agent_bin, key, cwd=tmp_path) == expected, key
    kind, change = evaluate(agent_bin, files.key("vfs.file.time", five, "change"), cwd=tmp_path)
    assert kind == "u" and 0 < int(change) <= time.time() + 1


@pytest.mark.parametrize("data, params, expected", [
    (b"a\nb\n\n", (), ("t", "a\nb")),
    (b"\r\n\n\r\n", (), ("t", "")),
    (b"", (), ("t", "")),
    (b"x" * 65535 + b"\n", (), ("t", "x" * 65535)),
    (b"x" * 65536 + b"\n", (), NOT_SUPPORTED),
    ("Привет\n".encode("utf-16-le"), ("UTF-16",), ("t", "Привет")),
    ("Привет\nмир".encode("cp1251"), ("WINDOWS-1251",), ("t", "Привет\nмир")),
    ("Привет".encode("cp1251"), ("1251",), ("t", "Привет")),
    # A name of 200 characters is cut and matches no encoding: the bytes pass unchanged.
    (b"plain", ("E" * 200,), ("t", "plain")),
], ids=["lines", "only-line-ends", "empty", "64K", "64K+1", "utf16", "cp1251", "cp-number",
        "long-encoding"])
def test_contents(agent_bin, files, tmp_path, data, params, expected):
    path = files.make("contents", data)
    assert evaluate(agent_bin, files.key("vfs.file.contents", path, *params),
                    cwd=tmp_path) == expected


@pytest.mark.parametrize("data, expected, wine", [
    (b"<\xe2\x82>", "<\ufffd>", None),
    (b"<\xf0\x9f\x98>", "<\ufffd>", None),
    (b"<\xc0\x80>", "<\ufffd\ufffd>", None),
    (b"a\xf1\x80\x80\xe1\x80\xc2b\x80c\x80\xbfd", "a\ufffd\ufffd\ufffdb\ufffdc\ufffd\ufffdd", None),
    # Wine's converter joins a second byte outside the lead's narrower range to the lead.
    (b"<\xed\xa0\x80>", "<\ufffd\ufffd\ufffd>", "<\ufffd\ufffd>"),
], ids=["truncated3", "truncated4", "overlong", "unicode-example", "surrogate"])
def test_contents_replace_each_ill_formed_subpart_once(agent_bin, files, tmp_path, data, expected,
                                                       wine):
    path = files.make("bad-utf8", data)
    if agent_bin.is_windows and wine is not None:
        expected = wine
    assert evaluate(agent_bin, files.key("vfs.file.contents", path, "UTF-8"),
                    cwd=tmp_path) == ("t", expected)


def test_contents_of_a_directory_and_a_missing_file(agent_bin, files, tmp_path):
    for path in (tmp_path, tmp_path / "missing"):
        assert evaluate(agent_bin, files.key("vfs.file.contents", path),
                        cwd=tmp_path) == NOT_SUPPORTED


def test_contents_of_a_file_that_reports_size_0(agent_bin, files, tmp_path):
    # /proc files report size 0 but have contents: they are read to the end of the file.
    kind, value = evaluate(agent_bin, files.key("vfs.file.contents", "/proc/loadavg"),
                           cwd=tmp_path)
    assert kind == "t" and re.fullmatch(r"[\d.]+ [\d.]+ [\d.]+ \d+/\d+ \d+", value), value
    assert evaluate(agent_bin, files.key("vfs.file.regexp", "/proc/loadavg", "."),
                    cwd=tmp_path)[1] != ""


def test_contents_fails_on_a_read_error(agent_bin, files, tmp_path):
    # Reading /proc/self/mem at offset 0 fails (nothing is mapped there).
    assert evaluate(agent_bin, files.key("vfs.file.contents", "/proc/self/mem"),
                    cwd=tmp_path) == NOT_SUPPORTED


def test_regexp_and_regmatch(agent_bin, files, tmp_path):
    path = files.make("log", "".join("%s line %d\r\n" % ("ERROR" if i % 4 == 0 else "info", i)
                                     for i in range(1, 11)))
    cases = [
        (("ERROR",), ("s", "ERROR line 4"), "1"),
        (("ERROR line ([0-9]+)", "", "5", "", "id=\\1"), ("s", "id=8"), "1"),
        (("ERROR", "", "5", "5"), ("s", ""), "0"),
        (("info line 5$", "", "5", "5"), ("s", "info line 5"), "1"),
        (("ERROR", "", "", "3"), ("s", ""), "0"),
        (("ERROR", "", "7", "3"), NOT_SUPPORTED, None),
        (("ERROR", "", "abc"), NOT_SUPPORTED, None),
        (("nothing",), ("s", ""), "0"),
        (("ERROR (l)(i)ne", "", "", "", "<\\0|\\2\\1>"), ("s", "<ERROR line|il>"), "1"),
    ]
    for params, value, matched in cases:
        key = files.key("vfs.file.regexp", path, *params)
        assert evaluate(agent_bin, key, cwd=tmp_path) == value, key
        key = files.key("vfs.file.regmatch", path, *params[:4])
        assert evaluate(agent_bin, key, cwd=tmp_path) == (
            ("u", matched) if matched else NOT_SUPPORTED), key


def test_line_search_finds_what_matching_each_line_finds(agent_bin, files, tmp_path):
    # Optional characters under stacked repetitions, alternations and lines numbered past lines
    # that hold none of the words; CR LF, a lone CR and a last line without its end.
    path = files.make("mixed", "error:x\r\nxb\rINFO disk ok\n" +
                      "".join("info line %d\n" % i for i in range(5000)) +
                      "PANIC disk full\r\nFATAL disk gone")
    cases = [
        (("error: +?x",), "error:x"),
        (("xa+?", "", "2", "2"), "xb"),
        (("xa+*", "", "2"), "xb"),
        (('"xa+{0,1}"',), "error:x"),  # quoted: the comma is part of the pattern
        (("(PANIC|FATAL) disk",), "PANIC disk full"),
        (("FATAL|PANIC", "", "5004"), "PANIC disk full"),
        (("FATAL|PANIC", "", "5005"), "FATAL disk gone"),
        (("FATAL|PANIC", "", "", "5003"), ""),
        (("^info line 4999$", "", "", "5003"), "info line 4999"),
        (("^info line 4999$", "", "", "5002"), ""),
    ]
    for params, value in cases:
        key = files.key("vfs.file.regexp", path, *params)
        assert evaluate(agent_bin, key, cwd=tmp_path) == ("s", value), key
        key = files.key("vfs.file.regmatch", path, *params)
        assert evaluate(agent_bin, key, cwd=tmp_path) == ("u", "1" if value else "0"), key


def test_line_search_in_other_encodings(agent_bin, files, tmp_path):
    utf16 = files.make("utf16", "first\r\nвторая строка\r\n".encode("utf-16-le"))
    assert evaluate(agent_bin, files.key("vfs.file.regexp", utf16, "строка$", "UTF-16"),
                    cwd=tmp_path) == ("s", "вторая строка")
    assert evaluate(agent_bin, files.key("vfs.file.regmatch", utf16, "^first$", "UTF-16"),
                    cwd=tmp_path) == ("u", "1")
    cp1251 = files.make("cp1251", "один\nдва\n".encode("cp1251"))
    assert evaluate(agent_bin, files.key("vfs.file.regexp", cp1251, "^д(.+)а$", "WINDOWS-1251", "",
                                         "", "\\1"), cwd=tmp_path) == ("s", "в")
    assert evaluate(agent_bin, files.key("vfs.file.regmatch", files.make("empty", b""), "x"),
                    cwd=tmp_path) == ("u", "0")


def test_a_line_of_one_megabyte_is_read_in_pieces(agent_bin, files, tmp_path):
    path = files.make("long", b"a" * (1 << 20) + b"\nneedle here\n")
    assert evaluate(agent_bin, files.key("vfs.file.regexp", path, "needle"),
                    cwd=tmp_path) == ("s", "needle here")
    # 16 pieces of 64 KB, the line end alone as line 17, the needle on line 18.
    assert evaluate(agent_bin, files.key("vfs.file.regmatch", path, "needle", "", "18", "18"),
                    cwd=tmp_path) == ("u", "1")
    assert evaluate(agent_bin, files.key("vfs.file.regmatch", path, "needle", "", "17", "17"),
                    cwd=tmp_path) == ("u", "0")
    assert evaluate(agent_bin, files.key("vfs.file.contents", path), cwd=tmp_path) == NOT_SUPPORTED


def _tool_output(args, path):
    return subprocess.run(args + [str(path)], check=True, capture_output=True,
                          text=True).stdout.split()[0]


def test_md5sum_and_cksum_agree_with_the_utilities(agent_bin, files, tmp_path):
    rng = random.Random(7)
    contents = [b"", b"abc", bytes(rng.randrange(256) for _ in range(16384)),
                bytes(rng.randrange(256) for _ in range(16384 * 3 + 17)),
                os.urandom(1 << 20)]
    for n, data in enumerate(contents):
        path = files.make("digest%d" % n, data)
        assert evaluate(agent_bin, files.key("vfs.file.md5sum", path), cwd=tmp_path) == (
            "s", _tool_output(["md5sum"], path)), len(data)
        assert evaluate(agent_bin, files.key("vfs.file.cksum", path), cwd=tmp_path) == (
            "u", _tool_output(["cksum"], path)), len(data)
    assert hashlib.md5(contents[1]).hexdigest() == _tool_output(["md5sum"], tmp_path / "digest1")
    for item in ("vfs.file.md5sum", "vfs.file.cksum"):
        assert evaluate(agent_bin, files.key(item, tmp_path / "missing"),
                        cwd=tmp_path) == NOT_SUPPORTED
        assert evaluate(agent_bin, files.key(item, tmp_path), cwd=tmp_path) == NOT_SUPPORTED


def test_cksum_of_a_file_over_4_gib(agent_bin, files, tmp_path, make_config):
    """The length that ends the checksum then takes five bytes. The file is sparse."""
    path = tmp_path / "sparse"
    with open(path, "wb") as f:
        f.truncate((1 << 32) + 12345)
        f.seek(0, os.SEEK_END)
        f.write(b"end")
    try:
        assert evaluate(agent_bin, files.key("vfs.file.cksum", path),
                        config=make_config("Timeout=30\n"), cwd=tmp_path, timeout=120) == (
            "u", _tool_output(["cksum"], path))
    finally:
        path.unlink()


def test_files_replaced_and_truncated_while_read(agent_bin, files, tmp_path):
    """Every answer is a value or not supported; no crash, no hang."""
    path = files.make("changing", b"")
    stop = threading.Event()

    def churn():
        line = b"x" * 99 + b"\n"
        while not stop.is_set():
            path.write_bytes(line * 20000)  # 2 MB
            with open(path, "r+b") as f:
                f.truncate(1000)
            replacement = tmp_path / "replacement"
            replacement.write_bytes(line * 5000)
            os.replace(replacement, path)

    writer = threading.Thread(target=churn)
    writer.start()
    try:
        for item, params in (("vfs.file.md5sum", ()), ("vfs.file.cksum", ()),
                             ("vfs.file.regexp", ("y",)), ("vfs.file.regmatch", ("y",)),
                             ("vfs.file.contents", ())):
            for _ in range(3):
                kind, value = evaluate(agent_bin, files.key(item, path, *params), cwd=tmp_path)
                assert (kind, value) == NOT_SUPPORTED or kind in "ust", value
    finally:
        stop.set()
        writer.join()


@pytest.mark.parametrize("item, params", [("vfs.file.md5sum", ()), ("vfs.file.cksum", ()),
                                           ("vfs.file.contents", ()),
                                           ("vfs.file.regexp", ("never",)),
                                           ("vfs.file.regmatch", ("never",))])
def test_a_fifo_never_holds_the_agent(agent_bin, files, tmp_path, make_config, item, params):
    """Neither a FIFO nobody writes to nor one that trickles for ever keeps the agent waiting:
    each answer, a value or not supported, comes within the Timeout."""
    if agent_bin.is_windows:
        pytest.skip("FIFOs are a POSIX matter")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    config = make_config("Timeout=1\n")
    key = files.key(item, fifo, *params)
    start = time.monotonic()
    evaluate(agent_bin, key, config=config, cwd=tmp_path, timeout=20)
    assert time.monotonic() - start < 10

    stop = threading.Event()

    def feed():
        fd = None
        while fd is None and not stop.is_set():
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.01)
        try:
            while fd is not None and not stop.is_set():
                try:
                    os.write(fd, b"line\n")
                except BlockingIOError:
                    pass
                time.sleep(0.01)
        except BrokenPipeError:
            pass
        finally:
            if fd is not None:
                os.close(fd)

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        start = time.monotonic()
        # Whether the writer is there yet decides between an empty file and a failed read.
        evaluate(agent_bin, key, config=config, cwd=tmp_path, timeout=20)
        assert time.monotonic() - start < 10
    finally:
        stop.set()
        writer.join()

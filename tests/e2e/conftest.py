# Black-box harness: runs the real agent binaries (Linux, and the .exe under Wine) as a user would.
import os
import random
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
WINERUN = REPO / "tools" / "wine" / "winerun"
WINEPREFIX_TOOL = REPO / "tools" / "wine" / "wineprefix"


def _linux_binary():
    if os.environ.get("YVN_LINUX_BIN"):
        return Path(os.environ["YVN_LINUX_BIN"])
    asan = REPO / "build" / "linux-asan" / "yelvan_vadido"
    return asan if asan.exists() else REPO / "build" / "linux" / "yelvan_vadido"


def _windows_binary():
    return Path(os.environ.get("YVN_WINDOWS_BIN", REPO / "build" / "windows" / "yelvan_vadido.exe"))


def _status(code):
    # Exit statuses as a shell sees them: -1 is 255 on both systems.
    return code & 0xFF


class RunningAgent:
    """An agent started in the background; stop() ends it the way a console user would."""

    def __init__(self, agent, command, env, cwd):
        self.agent = agent
        # Output goes to files, not pipes: helper processes that Wine starts for the prefix
        # inherit the handles and would keep pipes open after the agent has ended.
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.err, env=env, cwd=cwd)

    def output(self):
        texts = []
        for f in (self.out, self.err):
            f.seek(0)
            texts.append(self.agent.text(f.read()))
            f.close()
        return texts

    def wait(self, timeout, failure):
        """Waits for the end; returns (exit status, stdout, stderr). A process still running after
        `timeout` seconds is killed and the test fails with the text `failure`."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(failure)
        return _status(code), *self.output()

    def stop(self, timeout=15, sig=signal.SIGINT):
        """Sends `sig` (SIGINT: what Ctrl+C does); returns (exit status, stdout, stderr)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait(timeout, "the agent did not stop within %d s after SIGINT" % timeout)


class Agent:
    """One built agent binary: `kind` is "linux" or "windows"."""

    def __init__(self, kind, path):
        self.kind = kind
        self.path = path
        self.is_windows = kind == "windows"
        # What the agent calls itself in its messages (the base name of its first argument).
        self.name = path.name

    def native_path(self, p):
        """A path as the binary expects it: Wine maps drive Z: to the Linux root."""
        p = str(Path(p).resolve()) if Path(p).is_absolute() else str(p)
        if self.is_windows and p.startswith("/"):
            return "Z:" + p.replace("/", "\\")
        return p

    def text(self, data):
        s = data.decode("utf-8", errors="replace")
        return s.replace("\r\n", "\n") if self.is_windows else s

    def command(self, args):
        # winerun ends by exec'ing wine64, so the child's exit status and signals are the .exe's.
        prefix = [str(WINERUN)] if self.is_windows else []
        return prefix + [str(self.path)] + list(args)

    def env(self):
        env = dict(os.environ)
        # Leak reports of the sanitizer build must not be hidden by exit(); keep them in stderr.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        return env

    def run_agent(self, args, timeout=30, cwd=None):
        """Runs the agent to its end; returns (exit status 0..255, stdout, stderr)."""
        return self.start(args, cwd=cwd).wait(
            timeout, "the agent did not end within %d s: %s" % (timeout, args))

    def start(self, args, cwd=None):
        """Starts the agent in the background; RunningAgent.stop() sends SIGINT, which Wine
        hands to the console control handler of the .exe."""
        return RunningAgent(self, self.command(args), self.env(), cwd)

    def error_line(self, message):
        """The exact standard-error line of a yvn_error message, as a regular expression."""
        return re.compile(r"^%s \[\d+\]: %s$" % (re.escape(self.name), re.escape(message)),
                          re.MULTILINE)


def _available():
    found = []
    for kind, path in (("linux", _linux_binary()), ("windows", _windows_binary())):
        found.append(pytest.param((kind, path), id=kind,
                                  marks=pytest.mark.skipif(not path.exists(),
                                                           reason="%s is not built" % path)))
    return found


@pytest.fixture(scope="session")
def wine_ready():
    # A persistent wineserver makes each program start cost milliseconds; it is left running for
    # the caller to stop (tools/wine/wineprefix stop).
    subprocess.run([str(WINEPREFIX_TOOL), "ensure"], check=True, timeout=300)


@pytest.fixture(params=_available())
def agent_bin(request):
    kind, path = request.param
    if kind == "windows":
        request.getfixturevalue("wine_ready")
    return Agent(kind, path)


@pytest.fixture
def run_agent(agent_bin):
    return agent_bin.run_agent


@pytest.fixture
def make_config(tmp_path, agent_bin):
    """Writes a configuration file; returns its path as the binary expects it."""
    counter = [0]

    def make(text, name=None):
        counter[0] += 1
        path = tmp_path / (name or "agent%d.conf" % counter[0])
        path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
        return agent_bin.native_path(path)

    return make


def wait_for(predicate, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    pytest.fail("timed out waiting for %s" % what)


def read_text(path):
    """A text file the agent wrote (the Windows build writes CRLF line ends), with LF line ends;
    "" while it does not exist."""
    try:
        return Path(path).read_bytes().decode("utf-8", errors="replace").replace("\r\n", "\n")
    except FileNotFoundError:
        return ""


def free_port(host="127.0.0.1"):
    """A TCP port that ListenPort accepts (1024 to 32767) and nothing is bound to right now.
    The system's own choice of port lies above that range, so candidates are tried in turn."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(20000, 32768)
        with socket.socket(family, socket.SOCK_STREAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    pytest.fail("no free port found between 20000 and 32767")


FRAME_HEADER = b"YVND\x01"


def frame(payload):
    """A framed message: header, 8-byte little-endian length, payload."""
    return FRAME_HEADER + struct.pack("<Q", len(payload)) + payload


class PassiveClient:
    """One passive-check connection to an agent, with bounded waits everywhere."""

    def __init__(self, port, host="127.0.0.1", source=None, timeout=10):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))

    def send(self, data, half_close=False):
        self.sock.sendall(data)
        if half_close:
            self.sock.shutdown(socket.SHUT_WR)

    def read_all(self):
        """Everything the agent sends until it closes the connection (b"" for nothing).
        A connection reset by the agent counts as closed."""
        chunks = []
        while True:
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def parse_frame(data):
    """The payload of one framed reply that makes up all of `data`; fails the test otherwise."""
    assert data[:5] == FRAME_HEADER, data[:32]
    (length,) = struct.unpack("<Q", data[5:13])
    assert len(data) == 13 + length, (length, len(data))
    return data[13:]


def ask(port, request, host="127.0.0.1", source=None, half_close=False, timeout=10):
    """Sends one request; returns the raw bytes the agent answered before closing."""
    with PassiveClient(port, host=host, source=source, timeout=timeout) as client:
        client.send(request, half_close=half_close)
        return client.read_all()


def ask_value(port, key, **kwargs):
    """The value the agent answers for a plain request of `key`."""
    return parse_frame(ask(port, key.encode() + b"\n", **kwargs)).decode("utf-8", "replace")


# Print (-p) and test (-t) output: one line per item, the key padded to 45 columns, then
# " [kind|value]"; a text value may go on over further lines.
NOT_SUPPORTED = ("m", "YVN_NOTSUPPORTED")
_ITEM_VALUE = re.compile(r" \[([udstm])\|(.*)\]\n", re.DOTALL)
# Where an item of print mode, whose keys the test does not know beforehand, starts.
_ITEM_START = re.compile(r"^(.*?) +\[[udstm]\|", re.MULTILINE)


def padded(key):
    """The key as its item line starts: padded so that the values begin in column 46."""
    return key + " " * (45 - len(key)) if len(key) < 45 else key


def item_value(key, out):
    """(kind letter, value) of the item of `key` that makes up all of `out`; fails the test
    otherwise."""
    prefix = padded(key)
    assert out.startswith(prefix + " ["), out
    m = _ITEM_VALUE.fullmatch(out, len(prefix))
    assert m, out
    return m.group(1), m.group(2)


def print_items(out):
    """[(key, kind letter, value)] of the items of print-mode output, in their order."""
    starts = list(_ITEM_START.finditer(out))
    ends = [m.start() for m in starts[1:]] + [len(out)]
    return [(m.group(1),) + item_value(m.group(1), out[m.start():end])
            for m, end in zip(starts, ends)]


def evaluate(agent_bin, key, config=None, cwd=None, timeout=60):
    """Evaluates one key with -t; returns (kind letter, value) of its value."""
    args = (["-c", config] if config else []) + ["-t", key]
    status, out, err = agent_bin.run_agent(args, cwd=cwd, timeout=timeout)
    assert status == 0, err
    return item_value(key, out)


@pytest.fixture
def agents():
    """Starts agents for a test and makes sure none outlives it: start(agent_bin, args) returns
    the RunningAgent; those still running at the end are stopped."""
    started = []

    class Starter:
        def start(self, agent_bin, args):
            running = agent_bin.start(args)
            started.append(running)
            return running

    yield Starter()
    for running in started:
        if running.proc.poll() is None:
            running.stop()


def start_configured(agents, agent_bin, make_config, log, params, ready):
    """Starts an agent on a configuration of `params` (name -> value, in order) that logs to
    `log`, and waits until the log holds the line `ready`. Returns the RunningAgent."""
    lines = ["%s=%s" % (name, value) for name, value in params.items()]
    lines.append("LogFile=%s" % agent_bin.native_path(log))
    running = agents.start(agent_bin, ["-c", make_config("\n".join(lines) + "\n")])
    wait_for(lambda: ready in read_text(log) or running.proc.poll() is not None,
             what="the agent to log %r" % ready)
    assert running.proc.poll() is None, read_text(log)
    return running

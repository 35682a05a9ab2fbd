"""What the passive-check benchmarks share: a free port, the agent's memory figures, the agent
started on a configuration of its own (the Linux binary, or the .exe under Wine), and idle
connections that send nothing."""
import random
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def free_port():
    # ListenPort takes 1024..32767; the system's own choice lies above that.
    for _ in range(200):
        port = random.randrange(20000, 32768)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    sys.exit("no free port")


def status_kb(pid, field):
    """A figure of /proc/<pid>/status in kB (VmRSS, VmHWM), or -1."""
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return -1


def start_agent(agent_path, params):
    """Starts the agent on "name=value" lines of `params` (a dict) and a log file in a new
    directory, and waits for its last listener. Returns (process, work directory, log path)."""
    windows = agent_path.suffix == ".exe"
    work = Path(tempfile.mkdtemp(prefix="yvn-bench-"))
    log = work / "agent.log"

    def native(path):
        return "Z:" + str(path).replace("/", "\\") if windows else str(path)

    lines = ["%s=%s" % item for item in params.items()] + ["LogFile=%s" % native(log)]
    (work / "agent.conf").write_text("\n".join(lines) + "\n")
    command = ([str(REPO / "tools" / "wine" / "winerun")] if windows else []) + \
        [str(agent_path), "-c", native(work / "agent.conf")]
    agent = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                             stderr=open(work / "stderr.txt", "wb"))
    threads = int(params.get("StartAgents", 3))
    ready = "agent #%d started [listener #%d]" % (threads, threads)
    deadline = time.monotonic() + 60
    while not (log.exists() and ready in log.read_text(errors="replace")):
        if time.monotonic() > deadline or agent.poll() is not None:
            sys.exit("the agent did not start (see %s)" % work)
        time.sleep(0.05)
    return agent, work, log


class IdleConnections:
    """`count` connections to the port that send nothing; each one the server closes is opened
    again unless `reopen` is false."""

    def __init__(self, port, count, reopen=True):
        self.port = port
        self.reopen = reopen
        self.reopened = 0
        self.selector = selectors.DefaultSelector()
        for _ in range(count):
            self.open_one()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.keep)
        self.thread.start()

    def open_one(self):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.selector.register(s, selectors.EVENT_READ)

    def keep(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.2):
                try:
                    if key.fileobj.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.selector.unregister(key.fileobj)
                key.fileobj.close()
                if self.reopen:
                    self.reopened += 1
                    self.open_one()

    def close(self):
        self.stop.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

# Servers for the network checks' black-box tests: real ones from Debian packages (nginx, sshd,
# dnsmasq, chronyd) started in the foreground on loopback with throw-away configurations, and
# small scripted TCP/UDP servers of our own for what no real server sends. Every server stops at
# the end of its fixture; a real one that cannot start skips the test with the reason.
import os
import random
import shutil
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port

START_TIMEOUT = 10


def _tcp_accepts(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class RealServer:
    """One server process in the foreground; its output goes to a file shown when it fails."""

    def __init__(self, name, command, workdir):
        self.name = name
        self.log = Path(workdir) / ("%s.out" % name)
        self.out = open(self.log, "wb")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, cwd=workdir)

    def wait_ready(self, ready):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            if ready():
                return
            time.sleep(0.05)
        output = self.log.read_text(errors="replace")[-2000:]
        self.stop()
        pytest.skip("%s could not start: %s" % (self.name, output.strip() or "no output"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def _need(program):
    path = shutil.which(program) or shutil.which(program, path="/usr/sbin:/sbin")
    if not path:
        pytest.skip("%s is not installed (make check installs it)" % program)
    return path


def start_nginx(workdir, pages):
    """nginx serving `pages` (path -> bytes; folders in the path are made) from a folder of its
    own on 127.0.0.1; returns (server, port). Each request it has finished leaves a line in
    workdir/access.log: the status, the body bytes sent and "OK" when the client took the whole
    response."""
    nginx = _need("nginx")
    workdir = Path(workdir)
    root = workdir / "www"
    root.mkdir()
    for name, data in pages.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    port = free_port()
    temp = workdir / "temp"
    temp.mkdir()
    conf = workdir / "nginx.conf"
    conf.write_text("""
daemon off;
master_process off;
worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/error.log;
events { worker_connections 64; }
http {
  log_format sent '$status $body_bytes_sent $request_completion';
  access_log %(w)s/access.log sent;
  client_body_temp_path %(t)s/body;
  proxy_temp_path %(t)s/proxy;
  fastcgi_temp_path %(t)s/fastcgi;
  uwsgi_temp_path %(t)s/uwsgi;
  scgi_temp_path %(t)s/scgi;
  default_type text/plain;
  server {
    listen 127.0.0.1:%(p)d;
    server_name localhost;
    root %(r)s;
    location / { }
  }
}
""" % {"w": workdir, "t": temp, "p": port, "r": root})
    server = RealServer("nginx", [nginx, "-e", str(workdir / "early.log"), "-p", str(workdir),
                                  "-c", str(conf)], workdir)
    server.wait_ready(lambda: _tcp_accepts("127.0.0.1", port))
    return server, port


def start_sshd(workdir):
    """OpenSSH's sshd with a throw-away host key on 127.0.0.1; returns (server, port)."""
    sshd = _need("sshd")
    keygen = _need("ssh-keygen")
    workdir = Path(workdir)
    # The privilege-separation directory is compiled into sshd.
    if not os.path.isdir("/run/sshd"):
        try:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        except OSError as e:
            pytest.skip("sshd needs /run/sshd: %s" % e)
    key = workdir / "host_ed25519"
    subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True,
                   timeout=30)
    port = free_port()
    conf = workdir / "sshd_config"
    conf.write_text("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nPidFile %s\nUsePAM no\n"
                    "StrictModes no\nPasswordAuthentication no\n"
                    % (port, key, workdir / "sshd.pid"))
    server = RealServer("sshd", [sshd, "-D", "-e", "-f", str(conf)], workdir)
    server.wait_ready(lambda: _tcp_accepts("127.0.0.1", port))
    return server, port


def free_udp_port(host="127.0.0.1"):
    for _ in range(200):
        port = random.randrange(20000, 32768)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    pytest.fail("no free UDP port")


def ntp_query(host, port, timeout=0.3):
    """The transmit seconds (since 1970) of a server's reply to a client request, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(b"\x1b" + b"\0" * 47, (host, port))
            data, _ = s.recvfrom(512)
        except OSError:
            return None
    if len(data) < 48:
        return None
    return struct.unpack("!I", data[40:44])[0] - 2208988800


def start_chronyd(workdir):
    """chronyd serving time on a loopback UDP port without touching the clock; returns
    (server, port)."""
    chronyd = _need("chronyd")
    workdir = Path(workdir)
    port = free_udp_port()
    conf = workdir / "chrony.conf"
    conf.write_text("port %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 10\n"
                    "cmdport 0\npidfile %s\ndriftfile %s\n"
                    % (port, workdir / "chronyd.pid", workdir / "drift"))
    server = RealServer("chronyd", [chronyd, "-d", "-x", "-u", "root", "-f", str(conf)], workdir)
    server.wait_ready(lambda: ntp_query("127.0.0.1", port) is not None)
    return server, port


def dns_address():
    """A loopback address of its own for each DNS server: the agents ask port 53."""
    return "127.53.%d.%d" % (random.randrange(1, 255), random.randrange(1, 255))


def _dns_answers(host):
    # A query for the root's NS: any answer at all shows the server is up.
    query = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\0" + struct.pack("!HH", 2, 1)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(0.3)
        try:
            s.sendto(query, (host, 53))
            s.recvfrom(4096)
            return True
        except OSError:
            return False


def start_dnsmasq(workdir, records, addresses=None):
    """dnsmasq answering `records` (its configuration lines) for the zone "test" on port 53 of
    `addresses` (default: a loopback address of its own); returns (server, first address)."""
    dnsmasq = _need("dnsmasq")
    if os.geteuid() != 0:
        pytest.skip("dnsmasq must listen on port 53, which needs root")
    workdir = Path(workdir)
    addresses = addresses or [dns_address()]
    conf = workdir / "dnsmasq.conf"
    conf.write_text("%s\nbind-interfaces\nport=53\nno-resolv\nno-hosts\n"
                    "no-poll\nlocal=/test/\nlocal=/in-addr.arpa/\nuser=root\npid-file=\n"
                    "log-facility=-\n%s\n" % ("\n".join("listen-address=%s" % a for a in addresses),
                                              "\n".join(records)))
    server = RealServer("dnsmasq", [dnsmasq, "--keep-in-foreground", "--conf-file=%s" % conf],
                        workdir)
    server.wait_ready(lambda: all(_dns_answers(a) for a in addresses))
    return server, addresses[0]


class ScriptedServer:
    """A TCP (or UDP) server of our own on 127.0.0.1: `handle(conn)` (or `handle(data, addr,
    sock)` for UDP) runs for each connection in a thread. `received` collects what clients sent
    on connections whose handler reads through recv_some."""

    def __init__(self, handle, udp=False, host="127.0.0.1", port=None):
        self.handle = handle
        self.udp = udp
        self.stopping = threading.Event()
        self.received = []
        self.lock = threading.Lock()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port or 0))
        self.port = self.sock.getsockname()[1]
        if not udp:
            self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.threads = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                if self.udp:
                    data, addr = self.sock.recvfrom(4096)
                    self.handle(data, addr, self.sock)
                    continue
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            conn.settimeout(10)
            t = threading.Thread(target=self._run, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _run(self, conn):
        try:
            self.handle(conn, self)
        except OSError:
            pass
        finally:
            conn.close()

    def recv_some(self, conn, timeout=2):
        """What the client sends within `timeout` seconds or until it closes."""
        conn.settimeout(timeout)
        chunks = []
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                chunks.append(data)
        except (socket.timeout, OSError):
            pass
        data = b"".join(chunks)
        with self.lock:
            self.received.append(data)
        return data

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=5)
        self.sock.close()
        for t in self.threads:
            t.join(timeout=5)

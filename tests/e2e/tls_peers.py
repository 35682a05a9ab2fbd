# Independent TLS peers of the black-box tests: the certificates of tests/libs/yvntls/make_certs.py,
# openssl's command line with pre-shared keys (Python 3.11's ssl has none), and Python's ssl with
# certificates. Every peer ends by itself: its waits are bounded and its process is killed at the
# end of the test at the latest.
import shutil
import socket
import ssl
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import FRAME_HEADER, frame, wait_for

REPO = Path(__file__).resolve().parents[2]
MAKE_CERTS = REPO / "tests" / "libs" / "yvntls" / "make_certs.py"
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
PSK_IDENTITY = "test-psk"
PEER_TIMEOUT = 15


VERIFY_FAILED = "TLS handshake failed: certificate verification failed: "
# What the agent says of a peer that presents one of the test certificates that fail a check.
REFUSED_CERTS = {
    "expired": VERIFY_FAILED + "The certificate validity has expired",
    "revoked": VERIFY_FAILED + "The certificate has been revoked (is on a CRL)",
    "rogue": VERIFY_FAILED + "The certificate is not correctly signed by the trusted CA",
}


def subject_refused(subject, wanted):
    return VERIFY_FAILED + "certificate subject \"%s\" is not \"%s\"" % (subject, wanted)


class Certs:
    """The test certificates in one directory, with the key and its hexadecimal text."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.psk_hex = (self.dir / "psk.key").read_text().strip()

    def path(self, name):
        return self.dir / name


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls-certs")
    subprocess.run([sys.executable, str(MAKE_CERTS), str(directory)], check=True, timeout=120)
    return Certs(directory)


def listening(port):
    """Whether something listens on 127.0.0.1:`port` (from the kernel's table, without a
    connection that a one-connection peer would take as its client)."""
    want = ":%04X" % port
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(want) and fields[3] == "0A":
            return True
    return False


def psk_client(port, request, key_hex, identity=PSK_IDENTITY, timeout=PEER_TIMEOUT):
    """openssl s_client with a pre-shared key: sends `request` and returns what came back up to
    the agent's close (b"" when the handshake failed)."""
    proc = subprocess.run(
        [OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % port, "-psk", key_hex,
         "-psk_identity", identity, "-quiet"],
        input=request, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return proc.stdout


def cert_context_client(certs, cert="client", ca="ca.crt"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    ctx.load_verify_locations(str(certs.path(ca)))
    if cert:
        ctx.load_cert_chain(str(certs.path(cert + ".crt")), str(certs.path(cert + ".key")))
    return ctx


def cert_client(port, request, certs, cert="client", ca="ca.crt", timeout=PEER_TIMEOUT):
    """Python's ssl with `cert` as the client's certificate (None: none): sends `request` and
    returns what came back up to the agent's close. Raises ssl.SSLError or OSError when the
    handshake fails."""
    ctx = cert_context_client(certs, cert, ca)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        with ctx.wrap_socket(sock) as tls:
            tls.sendall(request)
            chunks = []
            while True:
                try:
                    data = tls.recv(65536)
                except (ssl.SSLEOFError, ConnectionResetError):
                    break
                if not data:
                    break
                chunks.append(data)
            return b"".join(chunks)


class PskActiveServer:
    """An active server on openssl s_server with a pre-shared key and no certificate: each
    connection is one s_server run (-naccept 1); the test's `answer(request)` gives the framed
    answer's payload for the framed request read from s_server's output. Runs until stop()."""

    def __init__(self, port, key_hex, answer, identity=PSK_IDENTITY):
        self.port = port
        self.key_hex = key_hex
        self.identity = identity
        self.answer = answer
        self.requests = []
        self.stopped = False
        self.proc = None
        import threading
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        wait_for(lambda: listening(port) or self.stopped, what="s_server to listen")

    def _serve(self):
        while not self.stopped:
            self.proc = subprocess.Popen(
                [OPENSSL, "s_server", "-accept", "127.0.0.1:%d" % self.port, "-naccept", "1",
                 "-nocert", "-psk", self.key_hex, "-psk_identity", self.identity, "-quiet"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                request = self._read_frame(self.proc.stdout)
                if request is not None:
                    self.requests.append(request)
                    self.proc.stdin.write(frame(self.answer(request)))
                self.proc.stdin.close()
                self.proc.wait(timeout=PEER_TIMEOUT)
            except (OSError, ValueError, subprocess.TimeoutExpired):
                pass
            finally:
                if self.proc.poll() is None:
                    self.proc.kill()
                    self.proc.wait()

    @staticmethod
    def _read_frame(stream):
        head = stream.read(13)
        if len(head) < 13 or not head.startswith(FRAME_HEADER):
            return None
        length = int.from_bytes(head[5:13], "little")
        return stream.read(length)

    def stop(self):
        self.stopped = True
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        self.thread.join(timeout=PEER_TIMEOUT)


def wait_listening(port, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(port):
            return True
        time.sleep(0.02)
    return False

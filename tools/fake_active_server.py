#!/usr/bin/env python3
"""A stand-in for the monitoring server of the agent's active checks, for tests and for trying an
agent out.

It answers the agent's "active checks" requests with a list of checks taken from a JSON file,
answers its "agent data" uploads, and writes every message it receives, one JSON object per line,
to a record file. It can also be told to misbehave, to see how an agent copes.

usage: fake_active_server.py [--listen ADDRESS] [--port PORT] [--checks FILE] [--record FILE]
                             [--mode MODE] [--data-mode MODE] [--info TEXT] [--control FILE]
                             [--port-file FILE] [--stall-seconds N] [--trickle-seconds N]
                             [--tls-cert FILE --tls-key FILE [--tls-ca FILE]]
                             [--progress]

  --listen ADDRESS   address to listen on (default 127.0.0.1)
  --port PORT        port to listen on (default 10051; 0 picks a free one)
  --checks FILE      the "active checks" answer: a JSON array is sent as the "data" of a
                     successful answer; anything else is sent as it is written. Read again for
                     every request, so the list can be changed while the server runs. Without
                     it, or while the file is missing, the answer is a success with no checks.
  --record FILE      every received message is appended as one line: the message as received
                     when it is JSON, else {"unparsed": "<text>"}
  --mode MODE        what "active checks" requests get (default serve)
  --data-mode MODE   what "agent data" uploads get (default serve)
  --info TEXT        the "info" of a refusal (default "refused by the test server")
  --control FILE     read again at every connection: words "MODE" (both kinds of request),
                     "checks=MODE" or "data=MODE" override the modes above while the file exists
  --port-file FILE   the port is written there once the server listens
  --stall-seconds N  how long "stall" and "drip" hold a connection at most (default 600)
  --trickle-seconds N  the pause between the pieces of "trickle" and the bytes of "drip"
                     (default 0.6)
  --progress         as a real server does, the list gives each item the "lastlogsize" and
                     "mtime" of the last value received for it, in place of those of the file
  --tls-cert FILE    speak TLS with this certificate (PEM) and --tls-key FILE, its key; with
                     --tls-ca FILE the agent's certificate must chain to that CA. A failed
                     handshake is recorded as {"tls_error": "<reason>"}

Modes:
  serve    answer normally: the checks, or {"response":"success","info":"received N values"}
  refuse   {"response":"failed","info":TEXT}
  garbage  a framed answer that is not JSON
  close    read the request, then close without answering
  stall    read the request, then say nothing until the agent gives up
  trickle  answer normally, but in ten pieces with a pause between them
  drip     announce a framed answer of 1 MiB, then send one byte of it after every pause,
           until the agent gives up
  down     an outage: the connection is closed without an answer and nothing is recorded (when
           both kinds are down, before anything is read)

The server prints "listening on ADDRESS:PORT" when it is ready and stops on SIGINT or SIGTERM.

Example:
  echo '[{"key":"agent.ping","delay":30,"lastlogsize":0,"mtime":0}]' > checks.json
  fake_active_server.py --port 10051 --checks checks.json --record received.jsonl
  and ServerActive=127.0.0.1 in the agent's configuration.
"""
import argparse
import json
import os
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

HEADER = b"YVND\x01"
MODES = ("serve", "refuse", "garbage", "close", "stall", "trickle", "drip", "down")
TRICKLE_PIECES = 10
DRIP_ANNOUNCED = 1 << 20
# Requests larger than this are not read (the agent's own limit on a framed message).
MAX_MESSAGE = 128 * 1024 * 1024
READ_TIMEOUT = 30


def frame(payload):
    return HEADER + struct.pack("<Q", len(payload)) + payload


def read_exactly(conn, size):
    data = bytearray()
    while len(data) < size:
        chunk = conn.recv(min(size - len(data), 1 << 20))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def read_message(conn):
    """One framed message (or, from a peer that does not frame, everything up to its close)."""
    head = read_exactly(conn, len(HEADER))
    if head != HEADER:
        return head + read_to_close(conn)
    length = read_exactly(conn, 8)
    if len(length) < 8:
        return b""
    size = struct.unpack("<Q", length)[0]
    if size > MAX_MESSAGE:
        return b""
    return read_exactly(conn, size)


def read_to_close(conn):
    data = bytearray()
    while len(data) < MAX_MESSAGE:
        chunk = conn.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    return bytes(data)


class Settings:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.tls = None
        if args.tls_cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.minimum_version = ssl.TLSVersion.TLSv1_2
            self.tls.load_cert_chain(args.tls_cert, args.tls_key)
            if args.tls_ca:
                self.tls.load_verify_locations(args.tls_ca)
                self.tls.verify_mode = ssl.CERT_REQUIRED
        self.progress = {}  # key: (lastlogsize, mtime) of the last value received

    def modes(self):
        """The modes for ("active checks", "agent data") at this moment."""
        checks, data = self.args.mode, self.args.data_mode
        if self.args.control:
            try:
                with open(self.args.control, encoding="utf-8") as f:
                    words = f.read().split()
            except OSError:
                words = []
            for word in words:
                kind, _, mode = word.rpartition("=")
                if mode not in MODES:
                    continue
                if kind in ("", "checks"):
                    checks = mode
                if kind in ("", "data"):
                    data = mode
        return checks, data

    def checks_answer(self):
        if not self.args.checks:
            return b'{"response":"success","data":[]}'
        try:
            with open(self.args.checks, "rb") as f:
                text = f.read()
        except OSError:
            return b'{"response":"success","data":[]}'
        try:
            parsed = json.loads(text)
        except ValueError:
            return text
        if isinstance(parsed, list):
            with self.lock:
                for item in parsed:
                    if isinstance(item, dict):
                        known = self.progress.get(item.get("key_orig") or item.get("key"))
                        if known:
                            item["lastlogsize"], item["mtime"] = known
            return json.dumps({"response": "success", "data": parsed}).encode()
        return text

    def take_progress(self, message):
        """Keeps the progress the values of an "agent data" message carry (with --progress)."""
        if not self.args.progress:
            return
        with self.lock:
            for value in message.get("data") or []:
                if isinstance(value, dict) and "lastlogsize" in value:
                    self.progress[value.get("key")] = (value["lastlogsize"], value.get("mtime", 0))

    def record(self, payload):
        if not self.args.record:
            return
        try:
            message = json.loads(payload)
        except ValueError:
            message = {"unparsed": payload.decode("utf-8", errors="replace")}
        line = json.dumps(message, ensure_ascii=False, separators=(",", ":")) + "\n"
        with self.lock:
            with open(self.args.record, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        settings = self.server.settings
        conn = self.request
        if settings.modes() == ("down", "down"):
            return
        conn.settimeout(READ_TIMEOUT)
        if settings.tls is not None:
            try:
                conn = settings.tls.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError) as e:
                settings.record(json.dumps({"tls_error": str(e)}).encode())
                return
        try:
            payload = read_message(conn)
        except OSError:
            return
        if not payload:
            return
        try:
            request = json.loads(payload).get("request")
        except (ValueError, AttributeError):
            request = None
        checks_mode, data_mode = settings.modes()
        mode = data_mode if request == "agent data" else checks_mode
        if mode == "down":
            return
        settings.record(payload)

        if mode == "close":
            return
        if mode == "stall":
            self.stall(conn, settings)
            return
        if mode == "drip":
            self.drip(conn, settings)
            return
        if mode == "garbage":
            answer = b"this is not JSON"
        elif mode == "refuse":
            answer = json.dumps({"response": "failed", "info": settings.args.info}).encode()
        elif request == "agent data":
            try:
                message = json.loads(payload)
                count = len(message.get("data", []))
                settings.take_progress(message)
            except (ValueError, TypeError, AttributeError):
                count = 0
            answer = json.dumps({"response": "success",
                                 "info": "received %d values" % count}).encode()
        else:
            answer = settings.checks_answer()
        try:
            if mode == "trickle":
                self.trickle(conn, settings, frame(answer))
            else:
                conn.sendall(frame(answer))
        except OSError:
            pass

    def trickle(self, conn, settings, message):
        step = (len(message) + TRICKLE_PIECES - 1) // TRICKLE_PIECES
        for at in range(0, len(message), step):
            if at:
                if settings.stop.wait(settings.args.trickle_seconds):
                    return
            conn.sendall(message[at:at + step])

    def drip(self, conn, settings):
        """A frame that never ends: one byte of it per pause until the peer gives up."""
        deadline = time.monotonic() + settings.args.stall_seconds
        try:
            conn.sendall(HEADER + struct.pack("<Q", DRIP_ANNOUNCED))
            for _ in range(DRIP_ANNOUNCED):
                if settings.stop.wait(settings.args.trickle_seconds):
                    return
                if time.monotonic() >= deadline:
                    return
                conn.sendall(b"x")
        except OSError:
            return

    def stall(self, conn, settings):
        """Says nothing until the peer closes, the server stops or the time is up."""
        deadline = time.monotonic() + settings.args.stall_seconds
        conn.settimeout(0.2)
        while not settings.stop.is_set() and time.monotonic() < deadline:
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, settings):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, Handler)
        self.settings = settings


def main():
    parser = argparse.ArgumentParser(description="A stand-in server for active checks.")
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=10051)
    parser.add_argument("--checks")
    parser.add_argument("--record")
    parser.add_argument("--mode", choices=MODES, default="serve")
    parser.add_argument("--data-mode", choices=MODES, default="serve")
    parser.add_argument("--info", default="refused by the test server")
    parser.add_argument("--control")
    parser.add_argument("--port-file")
    parser.add_argument("--stall-seconds", type=float, default=600)
    parser.add_argument("--trickle-seconds", type=float, default=0.6)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--tls-ca")
    parser.add_argument("--progress", action="store_true")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    settings = Settings(args)
    try:
        server = Server((args.listen, args.port), settings)
    except OSError as e:
        print("cannot listen on %s:%d: %s" % (args.listen, args.port, e), file=sys.stderr)
        return 1
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("listening on %s:%d" % (args.listen, port), flush=True)

    def stop(*_):
        settings.stop.set()

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1})
    worker.start()
    try:
        while not settings.stop.wait(0.2):
            pass
    finally:
        server.shutdown()
        worker.join()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

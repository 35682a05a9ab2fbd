#!/usr/bin/env python3
"""Asks a running agent for one item and prints the answer (a passive check from the command line).

usage: yvn_get.py [-s HOST] [-p PORT] [--framed] [-t SECONDS] KEY
"""
import argparse
import socket
import struct
import sys

MAGIC = b"YVND\x01"


def frame(payload: bytes) -> bytes:
    return MAGIC + struct.pack("<Q", len(payload)) + payload


def read_answer(sock: socket.socket) -> bytes:
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    if data.startswith(MAGIC) and len(data) >= 13:
        (length,) = struct.unpack("<Q", data[5:13])
        return data[13:13 + length]
    return data


def query(host: str, port: int, key: str, framed: bool, timeout: float) -> bytes:
    with socket.create_connection((host, port), timeout=timeout) as sock:
        payload = key.encode("utf-8")
        sock.sendall(frame(payload) if framed else payload + b"\n")
        return read_answer(sock)


def main() -> int:
    parser = argparse.ArgumentParser(description="Ask an agent for the value of one item key.")
    parser.add_argument("key", help="item key, e.g. agent.ping or vfs.file.size[/etc/hosts]")
    parser.add_argument("-s", "--host", default="127.0.0.1", help="agent address (default 127.0.0.1)")
    parser.add_argument("-p", "--port", type=int, default=10050, help="agent port (default 10050)")
    parser.add_argument("--framed", action="store_true", help="send the key as a framed message")
    parser.add_argument("-t", "--timeout", type=float, default=30.0, help="seconds to wait")
    args = parser.parse_args()
    try:
        answer = query(args.host, args.port, args.key, args.framed, args.timeout)
    except OSError as e:
        print(f"yvn_get: {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    if not answer:
        print("yvn_get: the agent closed the connection without answering", file=sys.stderr)
        return 1
    sys.stdout.write(answer.decode("utf-8", errors="replace") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Asks a running agent for one item and prints the answer (a passive check from the command line).

usage: yvn_get.py [-s HOST] [-p PORT] [--framed] [-t SECONDS] KEY
                 [--tls-connect cert --tls-ca-file FILE --tls-cert-file FILE --tls-key-file FILE]
                 [--tls-connect psk --tls-psk-identity ID --tls-psk-file FILE]

With certificates the connection is made with Python's ssl (the agent's certificate is checked
against the CA file; its host name is not). Python's ssl has no pre-shared keys, so with a key the
request goes through openssl's command line (openssl s_client -psk).
"""
import argparse
import shutil
import socket
import ssl
import struct
import subprocess
import sys

MAGIC = b"YVND\x01"


def frame(payload: bytes) -> bytes:
    return MAGIC + struct.pack("<Q", len(payload)) + payload


def read_answer(sock: socket.socket) -> bytes:
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ssl.SSLEOFError, ConnectionResetError):
            # The end of the connection without TLS's own close is still its end.
            break
        if not chunk:
            break
        data += chunk
    return unframe(data)


def request_bytes(key: str, framed: bool) -> bytes:
    payload = key.encode("utf-8")
    return frame(payload) if framed else payload + b"\n"


def unframe(data: bytes) -> bytes:
    if data.startswith(MAGIC) and len(data) >= 13:
        (length,) = struct.unpack("<Q", data[5:13])
        return data[13:13 + length]
    return data


def cert_context(args) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    # Agents are told apart by their certificates' subjects, not by host names.
    ctx.check_hostname = False
    ctx.load_verify_locations(args.tls_ca_file)
    ctx.load_cert_chain(args.tls_cert_file, args.tls_key_file)
    return ctx


def query(host: str, port: int, key: str, framed: bool, timeout: float, tls=None) -> bytes:
    with socket.create_connection((host, port), timeout=timeout) as sock:
        if tls is not None:
            sock = tls.wrap_socket(sock)
        sock.sendall(request_bytes(key, framed))
        return read_answer(sock)


def query_psk(args) -> bytes:
    """The request through openssl s_client with the pre-shared key of the key file."""
    with open(args.tls_psk_file, encoding="ascii") as f:
        key_hex = f.read().strip()
    openssl = shutil.which("openssl") or "/usr/bin/openssl"
    address = "[%s]:%d" % (args.host, args.port) if ":" in args.host else "%s:%d" % (args.host,
                                                                                   args.port)
    proc = subprocess.run(
        [openssl, "s_client", "-connect", address, "-psk", key_hex, "-psk_identity",
         args.tls_psk_identity, "-quiet"],
        input=request_bytes(args.key, args.framed), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=args.timeout)
    if not proc.stdout and proc.returncode != 0:
        raise OSError(proc.stderr.decode(errors="replace").strip().splitlines()[-1:] or
                      "openssl s_client failed")
    return unframe(proc.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description="Ask an agent for the value of one item key.")
    parser.add_argument("key", help="item key, e.g. agent.ping or vfs.file.size[/etc/hosts]")
    parser.add_argument("-s", "--host", default="127.0.0.1", help="agent address (default 127.0.0.1)")
    parser.add_argument("-p", "--port", type=int, default=10050, help="agent port (default 10050)")
    parser.add_argument("--framed", action="store_true", help="send the key as a framed message")
    parser.add_argument("-t", "--timeout", type=float, default=30.0, help="seconds to wait")
    parser.add_argument("--tls-connect", choices=("unencrypted", "psk", "cert"),
                        default="unencrypted", help="how to connect (default unencrypted)")
    parser.add_argument("--tls-ca-file", help="CA certificates the agent's certificate chains to")
    parser.add_argument("--tls-cert-file", help="this client's certificate")
    parser.add_argument("--tls-key-file", help="the private key of that certificate")
    parser.add_argument("--tls-psk-identity", help="the identity of the pre-shared key")
    parser.add_argument("--tls-psk-file", help="a file with the pre-shared key in hexadecimal")
    args = parser.parse_args()
    needed = {"cert": ("tls_ca_file", "tls_cert_file", "tls_key_file"),
              "psk": ("tls_psk_identity", "tls_psk_file")}.get(args.tls_connect, ())
    for name in needed:
        if not getattr(args, name):
            parser.error("--tls-connect %s needs --%s" % (args.tls_connect,
                                                          name.replace("_", "-")))
    try:
        if args.tls_connect == "psk":
            answer = query_psk(args)
        else:
            tls = cert_context(args) if args.tls_connect == "cert" else None
            answer = query(args.host, args.port, args.key, args.framed, args.timeout, tls)
    except (OSError, ssl.SSLError, subprocess.TimeoutExpired) as e:
        print(f"yvn_get: {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    if not answer:
        print("yvn_get: the agent closed the connection without answering", file=sys.stderr)
        return 1
    sys.stdout.write(answer.decode("utf-8", errors="replace") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

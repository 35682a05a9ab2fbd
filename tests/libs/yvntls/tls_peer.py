#!/usr/bin/env python3
"""A one-connection TLS peer on Python's ssl, for the tests of the agent's TLS code.

server <port file> <cert> <key> <ca or -> <out file>
    listens on 127.0.0.1 (a port the system picks, written to <port file> once listening),
    asks for a client certificate from <ca> when one is given, reads one line and sends it back
    reversed, then closes. <out file> gets "OK <peer subject>" or "ERROR <reason>".
client <port> <ca> <cert or -> <key or -> <message> <out file>
    connects to 127.0.0.1:<port>, checks the server against <ca>, sends <message> and a line feed and reads to the
    close. <out file> gets "OK <what came back>" or "ERROR <reason>".
Every wait is bounded: the peer ends within 15 seconds whatever the other side does.
"""
import os
import socket
import ssl
import sys

TIMEOUT = 15


def write_out(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def subject_text(cert):
    if not cert:
        return "-"
    return ",".join("%s=%s" % kv for rdn in cert.get("subject", ()) for kv in rdn)


def server(port_file, cert, key, ca, out):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    if ca != "-":
        ctx.load_verify_locations(ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(TIMEOUT)
    write_out(port_file, str(listener.getsockname()[1]))
    try:
        conn, _ = listener.accept()
        conn.settimeout(TIMEOUT)
        with ctx.wrap_socket(conn, server_side=True) as tls:
            line = b""
            while not line.endswith(b"\n"):
                chunk = tls.recv(4096)
                if not chunk:
                    break
                line += chunk
            tls.sendall(line.rstrip(b"\n")[::-1] + b"\n")
            write_out(out, "OK " + subject_text(tls.getpeercert()))
            try:
                tls.unwrap()
            except (OSError, ssl.SSLError):
                pass
    except (OSError, ssl.SSLError) as e:
        write_out(out, "ERROR " + str(e))


def client(port, ca, cert, key, message, out):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.check_hostname = False
    ctx.load_verify_locations(ca)
    if cert != "-":
        ctx.load_cert_chain(cert, key)
    try:
        with socket.create_connection(("127.0.0.1", int(port)), timeout=TIMEOUT) as conn:
            with ctx.wrap_socket(conn) as tls:
                tls.sendall(message.encode() + b"\n")
                data = b""
                while True:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                write_out(out, "OK " + data.decode(errors="replace"))
    except (OSError, ssl.SSLError) as e:
        write_out(out, "ERROR " + str(e))


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(*sys.argv[2:7])
    else:
        client(*sys.argv[2:8])

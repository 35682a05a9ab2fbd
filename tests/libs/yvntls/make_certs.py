#!/usr/bin/env python3
"""Makes the certificates of the TLS tests with the openssl command line, into one directory.

ca.crt            the CA the agent and the servers trust (subject CN=Test CA,O=Yelvan Tests)
server.crt/.key   CN=server,O=Yelvan Tests, from ca (EC P-256)
client.crt/.key   CN=client,O=Yelvan Tests, from ca (RSA 2048, for the RSA suites)
other.crt/.key    CN=other,O=Yelvan Tests, from ca: a certificate whose subject is not asked for
expired.crt/.key  CN=server,O=Yelvan Tests, from ca, valid in 2020 only
revoked.crt/.key  CN=server,O=Yelvan Tests, from ca, revoked in ca.crl
ca.crl            ca's revocation list, naming revoked.crt
rogue-ca.crt      another CA with the same subject as ca
rogue.crt/.key    CN=server,O=Yelvan Tests, from rogue-ca
psk.key           a 256-bit pre-shared key in hexadecimal (identity "test-psk")

usage: make_certs.py <directory>   (does nothing when the directory already holds them all)
"""
import os
import secrets
import subprocess
import sys

ORG = "/O=Yelvan Tests"
NAMES = ["ca.crt", "server.crt", "client.crt", "other.crt", "expired.crt", "revoked.crt",
         "ca.crl", "rogue-ca.crt", "rogue.crt", "psk.key"]

CA_CONFIG = """
[ca]
default_ca = test_ca
[test_ca]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}/newcerts
serial = {dir}/serial
crlnumber = {dir}/crlnumber
certificate = {ca}.crt
private_key = {ca}.key
default_md = sha256
default_days = 3650
default_crl_days = 3650
policy = anything
unique_subject = no
copy_extensions = copy
[anything]
commonName = supplied
organizationName = optional
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""


def openssl(*args, cwd):
    # Started from a Windows program under Wine, PATH may hold Windows folders only.
    subprocess.run(["/usr/bin/openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_key(out, name, rsa=False):
    if rsa:
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", name + ".key", cwd=out)
    else:
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", name + ".key", cwd=out)
    os.chmod(os.path.join(out, name + ".key"), 0o600)


def make_ca(out, ca):
    cadir = os.path.join(out, ca + ".d")
    os.makedirs(os.path.join(cadir, "newcerts"), exist_ok=True)
    open(os.path.join(cadir, "index.txt"), "w").close()
    with open(os.path.join(cadir, "serial"), "w") as f:
        f.write(secrets.token_hex(8) + "\n")
    with open(os.path.join(cadir, "crlnumber"), "w") as f:
        f.write("01\n")
    with open(os.path.join(cadir, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG.format(dir=cadir, ca=os.path.join(out, ca)))
    make_key(out, ca)
    openssl("req", "-new", "-x509", "-key", ca + ".key", "-subj", "/CN=Test CA" + ORG,
            "-days", "3650", "-out", ca + ".crt", "-config", os.path.join(cadir, "ca.cnf"),
            "-extensions", "ca_ext", cwd=out)
    return os.path.join(cadir, "ca.cnf")


def make_leaf(out, config, name, cn, rsa=False, dates=None):
    make_key(out, name, rsa)
    openssl("req", "-new", "-key", name + ".key", "-subj", "/CN=" + cn + ORG,
            "-out", name + ".csr", cwd=out)
    period = ["-startdate", dates[0], "-enddate", dates[1]] if dates else []
    openssl("ca", "-batch", "-config", config, "-extensions", "leaf", "-notext",
            "-in", name + ".csr", "-out", name + ".crt", *period, cwd=out)


def main():
    out = os.path.abspath(sys.argv[1])
    if all(os.path.exists(os.path.join(out, n)) for n in NAMES):
        return 0
    os.makedirs(out, exist_ok=True)
    config = make_ca(out, "ca")
    make_leaf(out, config, "server", "server")
    make_leaf(out, config, "client", "client", rsa=True)
    make_leaf(out, config, "other", "other")
    make_leaf(out, config, "expired", "server", dates=("20200101000000Z", "20201231000000Z"))
    make_leaf(out, config, "revoked", "server")
    openssl("ca", "-batch", "-config", config, "-revoke", "revoked.crt", cwd=out)
    openssl("ca", "-batch", "-config", config, "-gencrl", "-out", "ca.crl", cwd=out)
    rogue_config = make_ca(out, "rogue-ca")
    make_leaf(out, rogue_config, "rogue", "server")
    with open(os.path.join(out, "psk.key"), "w") as f:
        f.write(secrets.token_hex(32) + "\n")
    os.chmod(os.path.join(out, "psk.key"), 0o600)
    return 0


if __name__ == "__main__":
    sys.exit(main())

# The Windows installer package under Wine's msiexec: a quiet installation with settings on the
# command line registers and starts the service (command line, description, event source), a
# newer package replaces the executable and keeps a changed configuration, and uninstallation
# stops and removes everything but a changed configuration. The module has a Wine prefix of its
# own, created afresh, so that no earlier installation is in the way.
import os
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, _windows_binary, ask_value, free_port, wait_for
from test_service import ServiceAgent

# One installer state for the whole module: its tests run one after the other, in one worker.
pytestmark = pytest.mark.xdist_group("msi-package")

BUILD_MSI = REPO / "packaging" / "windows" / "build-msi"
SERVICE = "Yelvan Agent"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\Yelvan Agent"
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\System\Yelvan Agent"
INSTALL_DIR = r"C:\Program Files\Yelvan Agent"
EXE = INSTALL_DIR + r"\yelvan_vadido.exe"
CONF = INSTALL_DIR + r"\yelvan_vadido.conf"
NEWER_VERSION = "99.0.1"


class MsiPrefix(ServiceAgent):
    """Wine programs (msiexec, sc, reg) run in the module's own prefix."""

    def host_path(self, windows_path):
        """Where a C: path of the prefix lies on Linux."""
        return self.prefix / "drive_c" / windows_path[3:].replace("\\", "/")

    def msiexec(self, *args):
        status, out, err = self.wine(["msiexec"] + list(args))
        return status, out + err

    def service_state(self):
        """The state word of `sc query` ("RUNNING", "STOPPED"), or None without the service."""
        status, out, _ = self.wine(["sc", "query", SERVICE])
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return m.group(1) if status == 0 and m else None


def build_package(exe, folder, version=None):
    command = [str(BUILD_MSI), str(exe), str(folder)] + ([version] if version else [])
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return Path(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """(current package, newer package with a changed executable, its executable)."""
    exe = _windows_binary()
    if not exe.exists():
        pytest.skip("%s is not built" % exe)
    if shutil.which("wixl") is None:
        pytest.skip("wixl is not installed")
    folder = tmp_path_factory.mktemp("msi")
    current = build_package(exe, folder / "current")
    # The newer executable differs from the current one by bytes after its image, which the
    # loader ignores: its size shows which one is installed.
    newer_exe = folder / "newer.exe"
    newer_exe.write_bytes(exe.read_bytes() + b"\0" * 4096)
    newer = build_package(newer_exe, folder / "newer", NEWER_VERSION)
    assert newer.name == "yelvan_vadido-%s-x64.msi" % NEWER_VERSION
    return current, newer, newer_exe


@pytest.fixture(scope="module")
def msi(packages):
    prefix = Path(os.environ.get("YVN_WINEPREFIX", REPO / "build" / "wineprefix"))
    prefix = prefix.with_name(prefix.name + "-msi")
    env = MsiPrefix(_windows_binary(), prefix)
    env.prefix_tool("stop")
    shutil.rmtree(prefix, ignore_errors=True)
    env.prefix_tool("ensure")
    yield env
    env.prefix_tool("stop")


def accepting(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def windows(path):
    return "Z:" + str(path).replace("/", "\\")


def test_quiet_installation_registers_and_starts_the_service(msi, packages):
    current, _, _ = packages
    port = free_port()
    # Nothing listens on the active-check server's port: the agent only logs its failures.
    active = "127.0.0.1:%d" % free_port()
    status, out = msi.msiexec("/i", windows(current), "/qn", "SERVER=127.0.0.1",
                              "LISTENPORT=%d" % port, "HOSTNAME=msi host", "SERVERACTIVE=" + active)
    assert status == 0, out

    wait_for(lambda: msi.service_state() == "RUNNING", timeout=30, what="the service to run")
    wait_for(lambda: accepting(port), timeout=20, what="port %d to accept" % port)
    assert ask_value(port, "agent.ping") == "1"

    service = msi.reg_values(SERVICE_KEY)
    assert service["ImagePath"] == ("REG_EXPAND_SZ", '"%s" --config "%s"' % (EXE, CONF))
    assert service["Description"] == ("REG_SZ", "Provides system monitoring")
    assert service["DisplayName"] == ("REG_SZ", SERVICE)
    assert service["Start"] == ("REG_DWORD", "0x2")  # automatic
    assert msi.reg_values(EVENT_SOURCE_KEY) == {
        "TypesSupported": ("REG_DWORD", "0x7"),
        "EventMessageFile": ("REG_EXPAND_SZ", EXE),
    }

    conf = msi.host_path(CONF).read_text()
    settings = r"^(Server|ServerActive|Hostname|ListenPort|LogFile)=(.*)$"
    assert re.findall(settings, conf, re.MULTILINE) == [
        ("Server", "127.0.0.1"), ("ServerActive", active), ("Hostname", "msi host"),
        ("LogFile", r"C:\ProgramData\Yelvan Agent\yelvan_vadido.log"), ("ListenPort", str(port))]
    assert ask_value(port, "agent.hostname") == "msi host"
    log = msi.host_path(r"C:\ProgramData\Yelvan Agent\yelvan_vadido.log")
    wait_for(lambda: log.exists() and "Starting Yelvan Agent" in log.read_text(), timeout=10,
             what="the agent's log in the program data folder")


def test_newer_package_replaces_the_executable_and_keeps_a_changed_configuration(msi, packages):
    _, newer, newer_exe = packages
    conf_path = msi.host_path(CONF)
    port = free_port()
    changed = re.sub(r"^ListenPort=.*$", "ListenPort=%d" % port, conf_path.read_text(),
                     flags=re.MULTILINE)
    changed = changed.replace("Hostname=msi host", "Hostname=changed-by-admin")
    conf_path.write_text(changed)
    before = conf_path.read_bytes()

    status, out = msi.msiexec("/i", windows(newer), "/qn")
    assert status == 0, out

    assert conf_path.read_bytes() == before
    assert msi.host_path(EXE).stat().st_size == newer_exe.stat().st_size
    wait_for(lambda: msi.service_state() == "RUNNING", timeout=30, what="the service to run")
    wait_for(lambda: accepting(port), timeout=20, what="port %d to accept" % port)
    # The service runs on the kept configuration.
    assert ask_value(port, "agent.hostname") == "changed-by-admin"
    assert msi.reg_values(SERVICE_KEY)["ImagePath"][1] == '"%s" --config "%s"' % (EXE, CONF)


def test_uninstallation_removes_the_service_and_keeps_only_a_changed_configuration(msi, packages):
    _, newer, _ = packages
    status, out = msi.msiexec("/x", windows(newer), "/qn")
    assert status == 0, out

    assert msi.service_state() is None
    assert msi.reg_values(SERVICE_KEY) is None
    assert msi.reg_values(EVENT_SOURCE_KEY) is None
    folder = msi.host_path(INSTALL_DIR)
    assert sorted(p.name for p in folder.iterdir()) == ["yelvan_vadido.conf"]
    assert not msi.host_path(r"C:\ProgramData\Yelvan Agent").exists()


def test_unchanged_configuration_goes_with_the_package(msi, packages):
    current, _, _ = packages
    msi.host_path(CONF).unlink()
    status, out = msi.msiexec("/i", windows(current), "/qn")
    assert status == 0, out
    conf = msi.host_path(CONF)
    assert conf.read_bytes() == msi.host_path(CONF + ".sample").read_bytes()

    status, out = msi.msiexec("/x", windows(current), "/qn")
    assert status == 0, out
    assert msi.service_state() is None
    assert not msi.host_path(INSTALL_DIR).exists()


@pytest.mark.parametrize("setting", ["HOSTNAME=two|parts", "SERVER=127.0.0.1|10.0.0.1"])
def test_a_setting_that_cannot_be_written_fails_the_installation(msi, packages, setting):
    current, _, _ = packages
    status, out = msi.msiexec("/i", windows(current), "/qn", setting)
    assert status != 0, out
    assert msi.service_state() is None
    assert not msi.host_path(EXE).exists()

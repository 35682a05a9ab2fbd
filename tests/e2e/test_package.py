# The Windows installer package under Wine's msiexec: a quiet installation with settings on the
# command line registers and starts the service (command line, description, event source,
# failure actions), a setting the agent would refuse fails the installation with the agent's
# message and leaves nothing behind, a newer package replaces the executable and keeps a changed
# configuration and the agent's log, and uninstallation stops and removes everything but a
# changed configuration. The module has a Wine prefix of its
# own, created afresh, so that no earlier installation is in the way.
import os
import re
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, _windows_binary, ask_value, free_port, read_text, wait_for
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
RELEASE_DATE = b"15 December 2014"
NEWER_RELEASE_DATE = b"16 December 2014"


class MsiPrefix(ServiceAgent):
    """Wine programs (msiexec, sc, reg) run in the module's own prefix."""

    def host_path(self, windows_path):
        """Where a C: path of the prefix lies on Linux."""
        return self.prefix / "drive_c" / windows_path[3:].replace("\\", "/")

    def msiexec(self, *args):
        status, out, err = self.wine(["msiexec"] + list(args))
        return status, out + err

    def msiexec_logged(self, tmp_path, *args):
        """msiexec with a verbose log; returns (status, the log's text)."""
        log = tmp_path / ("msiexec-%d.log" % len(list(tmp_path.glob("msiexec-*.log"))))
        status, out = self.msiexec(*(list(args) + ["/l*v", windows(log)]))
        data = log.read_bytes() if log.exists() else b""
        # Windows writes the log in UTF-16 with a byte-order mark, Wine in the ANSI code page.
        text = data.decode("utf-16" if data.startswith(b"\xff\xfe") else "latin-1",
                           errors="replace")
        return status, out + text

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
    # The newer executable differs from the current one in its release date, which -V shows.
    newer_exe = folder / "newer.exe"
    image = exe.read_bytes()
    assert image.count(RELEASE_DATE) == 1
    newer_exe.write_bytes(image.replace(RELEASE_DATE, NEWER_RELEASE_DATE))
    newer = build_package(newer_exe, folder / "newer", NEWER_VERSION)
    assert newer.name == "yelvan_vadido-%s-x64.msi" % NEWER_VERSION
    # What each package installs: the executable as build-msi put it into the package.
    return current, newer, newer.parent / "package" / "yelvan_vadido.exe"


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


def sections(path):
    """Section names of an executable, as the cross toolchain's objdump lists them."""
    done = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", str(path)], capture_output=True,
                          text=True, check=True)
    return re.findall(r"^\s*\d+\s+(\S+)", done.stdout, re.MULTILINE)


def test_the_package_ships_a_stripped_executable_that_names_its_debug_file(packages, tmp_path):
    current, _, _ = packages
    shipped = current.parent / "package" / "yelvan_vadido.exe"
    debug = current.parent / "yelvan_vadido.exe.debug"
    built = _windows_binary()
    assert not [s for s in sections(shipped) if s.startswith(".debug")], sections(shipped)
    assert ".gnu_debuglink" in sections(shipped)
    # objcopy writes the file it reads: it works on a copy.
    copy = tmp_path / "copy.exe"
    shutil.copyfile(shipped, copy)
    subprocess.run(["x86_64-w64-mingw32-objcopy", "--dump-section",
                    ".gnu_debuglink=%s" % (tmp_path / "link"), str(copy)], check=True)
    assert (tmp_path / "link").read_bytes().split(b"\0")[0] == b"yelvan_vadido.exe.debug"
    assert ".debug_info" in sections(debug)
    assert shipped.stat().st_size * 4 < built.stat().st_size


@pytest.mark.parametrize("setting, parameter, message", [
    ("LISTENPORT=80", "ListenPort", "wrong value of [ListenPort] in config file [%s], line %d"),
    ("HOSTNAME=bad/name", "Hostname",
     "invalid \"Hostname\" configuration parameter: 'bad/name' in config file [%s], line %d"),
])
def test_a_setting_the_agent_refuses_fails_the_installation_and_leaves_nothing(
        msi, packages, tmp_path, setting, parameter, message):
    current, _, _ = packages
    # The setting takes the line of the sample that names it.
    sample = (current.parent / "package" / "yelvan_vadido.conf").read_text().splitlines()
    line = next(i + 1 for i, text in enumerate(sample)
                if re.match(r"^(# )?%s=" % parameter, text))
    message = message % (CONF, line)
    status, log = msi.msiexec_logged(tmp_path, "/i", windows(current), "/qn", "SERVER=127.0.0.1",
                                     setting)
    assert status != 0, log
    # The agent's own message, and the check ran before the service was installed.
    assert message in log, log
    assert msi.service_state() is None
    folder = msi.host_path(INSTALL_DIR)
    assert not folder.exists() or list(folder.iterdir()) == [], list(folder.iterdir())


def test_quiet_installation_registers_and_starts_the_service(msi, packages, tmp_path):
    current, _, _ = packages
    port = free_port()
    # Nothing listens on the active-check server's port: the agent only logs its failures.
    active = "127.0.0.1:%d" % free_port()
    status, out = msi.msiexec_logged(tmp_path, "/i", windows(current), "/qn", "SERVER=127.0.0.1",
                                     "LISTENPORT=%d" % port, "HOSTNAME=msi host",
                                     "SERVERACTIVE=" + active, "LISTENIP=127.0.0.1")
    assert status == 0, out
    # The service manager is told to restart a failed agent (Wine keeps no failure actions, so
    # only the command's success can be seen).
    assert "failure actions of the service: exit status 0" in out, out

    wait_for(lambda: msi.service_state() == "RUNNING", timeout=30, what="the service to run")
    wait_for(lambda: accepting(port), timeout=20, what="port %d to accept" % port)
    assert ask_value(port, "agent.ping") == "1"

    # The service runs the stripped executable of the package.
    assert msi.host_path(EXE).read_bytes() == (
        current.parent / "package" / "yelvan_vadido.exe").read_bytes()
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
    settings = r"^(Server|ServerActive|Hostname|ListenPort|ListenIP|LogFile)=(.*)$"
    assert re.findall(settings, conf, re.MULTILINE) == [
        ("Server", "127.0.0.1"), ("ServerActive", active), ("Hostname", "msi host"),
        ("LogFile", r"C:\ProgramData\Yelvan Agent\yelvan_vadido.log"), ("ListenPort", str(port)),
        ("ListenIP", "127.0.0.1")]
    # Each setting takes the place of its line in the sample; every other line stays, the empty
    # ones too.
    sample = msi.host_path(CONF + ".sample").read_text()
    assert len(conf.splitlines()) == len(sample.splitlines())
    assert conf.count("\n\n") == sample.count("\n\n")
    # Nothing of the rollback's state stays once the installation is complete.
    assert sorted(p.name for p in msi.host_path(INSTALL_DIR).iterdir()) == [
        "yelvan_vadido.conf", "yelvan_vadido.conf.sample", "yelvan_vadido.exe"]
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

    # The agent's log and another file of the log folder, as the older version leaves them.
    log = msi.host_path(r"C:\ProgramData\Yelvan Agent\yelvan_vadido.log")
    wait_for(lambda: log.exists(), timeout=10, what="the agent's log")
    other = log.with_name("notes.txt")
    other.write_text("kept\n")

    status, out = msi.msiexec("/i", windows(newer), "/qn")
    assert status == 0, out

    # The older version's removal keeps the log: the newer agent appends to it.
    assert other.read_text() == "kept\n"
    assert log.exists(), "the upgrade deleted the agent's log"
    wait_for(lambda: read_text(log).count("Starting Yelvan Agent") == 2, timeout=20,
             what="the newer agent's start in the same log")
    other.unlink()
    assert conf_path.read_bytes() == before
    assert msi.host_path(EXE).read_bytes() == newer_exe.read_bytes()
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


def test_a_refused_setting_puts_the_kept_configuration_back(msi, packages):
    current, _, _ = packages
    conf = msi.host_path(CONF)
    before = conf.read_bytes()
    status, out = msi.msiexec("/i", windows(current), "/qn", "LISTENPORT=80")
    assert status != 0, out
    assert msi.service_state() is None
    assert conf.read_bytes() == before
    assert sorted(p.name for p in msi.host_path(INSTALL_DIR).iterdir()) == ["yelvan_vadido.conf"]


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

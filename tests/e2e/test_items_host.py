# The host items through test mode (-t), checked against what the test itself reads from the
# system: /proc, statvfs and uname on Linux; the registry, the service manager and the agent's own
# process under Wine.
import getpass
import os
import re
import shutil
import socket
import subprocess
import time
import uuid

import pytest

from conftest import NOT_SUPPORTED, REPO, WINERUN, evaluate, free_port, wait_for
from counter_double import with_counters


def value(agent_bin, key):
    kind, text = evaluate(agent_bin, key)
    assert kind != "m", "%s is not supported" % key
    return kind, text


def number(agent_bin, key):
    kind, text = value(agent_bin, key)
    assert kind in "ud", (key, kind, text)
    return float(text)


def meminfo():
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, rest = line.split(":", 1)
            fields[name] = int(rest.split()[0]) * 1024
    return fields


def wine(args, timeout=60):
    result = subprocess.run([str(WINERUN)] + args, capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode("utf-8", "replace").replace("\r\n", "\n")


def test_memory_and_swap(agent_bin):
    info = meminfo()
    total = number(agent_bin, "vm.memory.size")
    assert number(agent_bin, "vm.memory.size[total]") == total
    if agent_bin.is_windows:
        # Wine reports the host's memory as the physical memory of the system.
        assert abs(total - info["MemTotal"]) <= info["MemTotal"] * 0.05
    else:
        assert total == info["MemTotal"]
        assert number(agent_bin, "system.swap.size[,total]") == info["SwapTotal"]
    available = number(agent_bin, "vm.memory.size[available]")
    assert 0 < available <= total
    assert 0 < number(agent_bin, "vm.memory.size[pused]") < 100
    assert 0 < number(agent_bin, "vm.memory.size[pavailable]") <= 100
    assert number(agent_bin, "vm.memory.size[used]") <= total
    assert number(agent_bin, "system.swap.size[all,used]") <= number(agent_bin, "system.swap.size")
    for key in ("vm.memory.size[Total]", "vm.memory.size[free,x]", "system.swap.size[sda1]",
                "system.swap.size[,bogus]"):
        assert evaluate(agent_bin, key) == NOT_SUPPORTED, key


def test_file_systems(agent_bin, tmp_path):
    if agent_bin.is_windows:
        fs, listed = "c:", "C:"
    else:
        fs, listed = "/", "/"
        st = os.statvfs("/")
        assert number(agent_bin, "vfs.fs.size[/]") == st.f_blocks * st.f_frsize
    total = number(agent_bin, "vfs.fs.size[%s,total]" % fs)
    free = number(agent_bin, "vfs.fs.size[%s,free]" % fs)
    assert 0 < free <= total
    pfree = number(agent_bin, "vfs.fs.size[%s,pfree]" % fs)
    pused = number(agent_bin, "vfs.fs.size[%s,pused]" % fs)
    assert abs(pfree + pused - 100) < 0.5
    for key in ("vfs.fs.size[%s,avail]" % fs, "vfs.fs.size[]", "vfs.fs.size[q:]" if
                agent_bin.is_windows else "vfs.fs.size[/no/such/dir]"):
        assert evaluate(agent_bin, key) == NOT_SUPPORTED, key

    kind, text = value(agent_bin, "vfs.fs.discovery")
    names = re.findall(r'"\{#FSNAME\}":"(.*?)"', text)
    assert listed in [n.replace("\\/", "/") for n in names]
    assert len(re.findall(r'"\{#FSTYPE\}":"[^"]+"', text)) == len(names)


def test_interfaces_and_loopback_traffic(agent_bin):
    kind, listing = value(agent_bin, "net.if.list")
    assert kind == "t"
    loopback = [line for line in listing.splitlines() if " 127.0.0.1 " in line]
    assert loopback and loopback[0].startswith("Software Loopback"), listing
    name = loopback[0].split()[-1]
    assert listing.endswith("\n")

    _, discovery = value(agent_bin, "net.if.discovery")
    assert '"{#IFNAME}":"%s"' % name in discovery

    before = number(agent_bin, "net.if.in[%s]" % name)
    # A megabyte through the loopback interface, then the counter must have grown by it.
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        with socket.create_connection(server.getsockname()) as client:
            peer, _ = server.accept()
            with peer:
                client.sendall(b"x" * 1000000)
                got = 0
                while got < 1000000:
                    got += len(peer.recv(65536))
    after = number(agent_bin, "net.if.in[127.0.0.1,bytes]")
    assert after - before >= 1000000
    assert number(agent_bin, "net.if.total[%s,packets]" % name) >= number(
        agent_bin, "net.if.in[%s,packets]" % name)
    for key in ("net.if.in[no such interface]", "net.if.in[%s,bogus]" % name, "net.if.out[]",
                "net.if.in[%s]" % ("i" * 300)):
        assert evaluate(agent_bin, key) == NOT_SUPPORTED, key


def test_tcp_listen(agent_bin):
    port = free_port()
    assert evaluate(agent_bin, "net.tcp.listen[%d]" % port) == ("u", "0")
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        assert evaluate(agent_bin, "net.tcp.listen[%d]" % port) == ("u", "1")
    for key in ("net.tcp.listen[]", "net.tcp.listen[65536]", "net.tcp.listen[http]"):
        assert evaluate(agent_bin, key) == NOT_SUPPORTED, key


# The kernel keeps 15 characters of a command name; a longer name still matches whole.
@pytest.mark.parametrize("prefix", ["yvnhost", "yvnhost_long_name_"])
def test_processes_linux(agent_bin, tmp_path, prefix):
    if agent_bin.is_windows:
        pytest.skip("the Windows side is tested on the agent's own process")
    name = prefix + uuid.uuid4().hex[:6]
    program = tmp_path / name
    shutil.copy("/bin/sleep", program)
    children = [subprocess.Popen([str(program), "60"]) for _ in range(2)]
    try:
        assert evaluate(agent_bin, "proc.num[%s]" % name) == ("u", "2")
        assert evaluate(agent_bin, "proc.num[%s]" % name.upper()) == ("u", "2")
        assert evaluate(agent_bin, "proc.num[%s,%s]" % (name, getpass.getuser())) == ("u", "2")
        assert evaluate(agent_bin, "proc.num[%s,no_such_user_x]" % name) == ("u", "0")
        wkset = number(agent_bin, "proc_info[%s,wkset,sum]" % name)
        rss = sum(int(open("/proc/%d/status" % c.pid).read().split("VmRSS:")[1].split()[0])
                  for c in children)
        assert wkset > 0 and abs(wkset - rss) <= rss * 0.5
        assert number(agent_bin, "proc_info[%s,pf,max]" % name) > 0
        assert evaluate(agent_bin, "proc_info[%s,gdiobj]" % name) == NOT_SUPPORTED
        if len(name) > 15:
            assert evaluate(agent_bin, "proc.num[%s]" % name[:15]) == ("u", "0")
    finally:
        for c in children:
            c.kill()
            c.wait()
    assert evaluate(agent_bin, "proc.num[%s]" % name) == ("u", "0")
    assert evaluate(agent_bin, "proc_info[%s,gdiobj]" % name) == ("d", "0.000000")
    total = number(agent_bin, "proc.num")
    assert abs(total - len([p for p in os.listdir("/proc") if p.isdigit()])) < 20


def test_processes_windows(agent_bin):
    if not agent_bin.is_windows:
        pytest.skip("the Linux side is tested on processes the test starts")
    assert number(agent_bin, "proc.num[yelvan_vadido.exe]") >= 1
    assert number(agent_bin, "proc.num[YELVAN_VADIDO.EXE]") >= 1
    assert number(agent_bin, "proc.num") >= 2
    assert number(agent_bin, "proc_info[yelvan_vadido.exe,wkset]") > 0
    assert number(agent_bin, "proc_info[yelvan_vadido.exe,utime,sum]") >= 0
    assert evaluate(agent_bin, "proc_info[no_such.exe]") == ("d", "0.000000")
    assert evaluate(agent_bin, "proc_info[yelvan_vadido.exe,bogus]") == NOT_SUPPORTED


def test_os_name_architecture_and_uptime(agent_bin, tmp_path):
    kind, uname = value(agent_bin, "system.uname")
    assert kind == "s"
    assert value(agent_bin, "system.sw.arch") == ("s", "x64")
    if agent_bin.is_windows:
        _, out = wine(["reg", "query", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion"])
        fields = dict(re.findall(r"^\s+(\S+)\s+REG_\w+\s+(.*)$", out, re.MULTILINE))
        version = "%s.%s" % (fields["CurrentVersion"], fields["CurrentBuildNumber"])
        assert re.match(r"^Windows \S+ %s Microsoft Windows " % re.escape(version), uname), uname
        assert uname.endswith(" x64")
    else:
        assert uname == " ".join(os.uname())
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    if agent_bin.is_windows:
        # Wine's counter library has no name for object 2 and gives its values as integers only:
        # the up-time counter is served by the tests' pdh.dll stand-in.
        agent_bin = with_counters(agent_bin, tmp_path / "bin", [
            ("name", "2", "System"), ("name", "674", "System Up Time"),
            ("counter", "\\System\\System Up Time", "instant", "%.3f" % uptime)])
    assert abs(number(agent_bin, "system.uptime") - uptime) < 30
    assert value(agent_bin, "system.uptime")[0] == "u"


@pytest.fixture
def test_service(agent_bin):
    """A stopped service in the test prefix, removed afterwards."""
    name = "YvnHostTest%s" % uuid.uuid4().hex[:6]
    status, out = wine(["sc", "create", name, "binPath=", r"C:\windows\system32\notepad.exe",
                        "DisplayName=", name + " display", "start=", "demand"])
    assert status == 0, out
    yield name
    wine(["sc", "delete", name])


def test_services_windows(agent_bin, request):
    if not agent_bin.is_windows:
        for key in ("service_state[cron]", "services", "wmi.get[root\\cimv2,select x from y]"):
            assert evaluate(agent_bin, key) == NOT_SUPPORTED, key
        return
    name = request.getfixturevalue("test_service")
    assert evaluate(agent_bin, "service_state[%s]" % name) == ("u", "6")
    assert evaluate(agent_bin, "service_state[%s display]" % name) == ("u", "6")
    assert evaluate(agent_bin, "service_state[no such service]") == ("u", "255")
    _, listed = value(agent_bin, "services")
    assert name in listed.splitlines()
    _, manual_stopped = value(agent_bin, "services[manual,stopped]")
    assert name in manual_stopped.splitlines()
    assert name not in value(agent_bin, "services[automatic]")[1].splitlines()
    assert name not in value(agent_bin, "services[,,%s]" % name)[1].splitlines()
    assert name not in value(agent_bin, 'services[,,"x,%s"]' % name)[1].splitlines()
    assert evaluate(agent_bin, "services[,,a,b]") == NOT_SUPPORTED
    assert evaluate(agent_bin, "services[bogus]") == NOT_SUPPORTED


def test_wmi_windows(agent_bin):
    if not agent_bin.is_windows:
        pytest.skip("WMI exists only on Windows")
    kind, caption = value(agent_bin, r"wmi.get[root\cimv2,select Caption from Win32_OperatingSystem]")
    assert kind == "t" and "Windows" in caption
    kind, count = value(agent_bin,
                        r"wmi.get[root\cimv2,select NumberOfProcessors from Win32_ComputerSystem]")
    assert kind == "u" and int(count) >= 1
    for key in (r"wmi.get[root\cimv2,select Nothing from Win32_NoSuchClass]",
                r"wmi.get[root\cimv2]", r"wmi.get[root\nowhere,select Caption from x]"):
        assert evaluate(agent_bin, key) == NOT_SUPPORTED, key

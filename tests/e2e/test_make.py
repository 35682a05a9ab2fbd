# The Makefile's entry points for newcomers, checked as make would run them (dry runs, nothing
# built), and the configuration make run uses on another port, run for real.
import socket
import subprocess

from conftest import REPO, ask_value, free_port, wait_for


def accepting(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def dry_run(target, *variables):
    done = subprocess.run(["make", "-n", "-C", str(REPO), target] + list(variables),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if not line.startswith("make")]


def test_run_builds_only_the_agent():
    builds = [line for line in dry_run("run") if "cmake --build" in line]
    assert builds, "make run builds nothing"
    for line in builds:
        assert "--target yelvan_vadido" in line, line


def test_run_windows_builds_and_installs_only_what_it_runs():
    lines = dry_run("run-windows")
    builds = [line for line in lines if "cmake --build" in line]
    assert builds and all("--target yelvan_vadido" in line for line in builds), builds
    installs = " ".join(line for line in lines if "ensure-packages" in line).split()
    for server in ("openssh-server", "nginx-light", "dnsmasq-base", "chrony", "clang", "wixl"):
        assert server not in installs, server
    assert "wine64" in installs and "g++-mingw-w64-x86-64-posix" in installs
    assert any("winerun build/windows/yelvan_vadido.exe" in line for line in lines), lines


def test_run_on_another_port_serves_the_sample_there(agent_bin, tmp_path):
    port = free_port()
    config = "build/run-port-%d.conf" % port
    lines = dry_run("run", "PORT=%d" % port)
    assert lines[-1].endswith("yelvan_vadido -c %s" % config), lines
    done = subprocess.run(["make", "-s", "-C", str(REPO), config], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    try:
        # The sample with its own paths, from the top of the checkout as make runs it.
        agent = agent_bin.start(["-c", config], cwd=REPO)
        try:
            wait_for(lambda: accepting(port) or agent.proc.poll() is not None,
                     what="the agent on port %d" % port)
            assert ask_value(port, "agent.ping") == "1"
        finally:
            status, _, err = agent.stop()
        assert status == 0, err
    finally:
        (REPO / config).unlink()


def test_dist_linux_ships_a_stripped_agent_that_names_its_debug_file():
    lines = dry_run("dist-linux")
    assert lines[-2:] == [
        "packaging/strip-debug objcopy build/linux/yelvan_vadido build/linux/dist/yelvan_vadido \\",
        "\tbuild/linux/yelvan_vadido.debug"], lines

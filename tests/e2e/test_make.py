# The Makefile's entry points for newcomers, checked as make would run them (dry run, nothing built).
import subprocess

from conftest import REPO


def dry_run(target):
    done = subprocess.run(["make", "-n", "-C", str(REPO), target], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_run_builds_only_the_agent():
    builds = [line for line in dry_run("run") if "cmake --build" in line]
    assert builds, "make run builds nothing"
    for line in builds:
        assert "--target yelvan_vadido" in line, line

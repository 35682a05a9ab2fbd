"""Counters for black-box tests: under Wine the agent's pdh.dll is replaced by the tests' own
stand-in (tests/e2e/pdh_double), placed with a script beside a copy of the unmodified .exe; the
Linux agent reads the real /proc."""
import os
import shutil
from pathlib import Path

from conftest import Agent

# The names the CPU counters are built from, by the system's index numbers.
CPU_NAMES = {238: "Processor", 6: "% Processor Time", 2: "System", 44: "Processor Queue Length"}
TOTAL = "\\Processor(_Total)\\% Processor Time"
QUEUE = "\\System\\Processor Queue Length"
# Processors the script offers counters for; the agent asks for as many as the system has.
SCRIPTED_PROCESSORS = 64


def processor(i):
    return "\\Processor(%d)\\%% Processor Time" % i


def _double_dll(agent_bin):
    return Path(agent_bin.path).resolve().parent / "pdh_double" / "pdh.dll"


class DoubledAgent(Agent):
    """The .exe copied beside the pdh.dll stand-in, which Wine is told to load."""

    def env(self):
        env = super().env()
        env["YVN_WINEDLLOVERRIDES"] = "pdh=n"
        return env


def cpu_script(total=37.5, per_processor=lambda i: 10.0 * (i + 1), queue=3.0):
    """Script lines for the CPU counters with constant values."""
    lines = [("name", str(i), name) for i, name in CPU_NAMES.items()]
    lines.append(("counter", TOTAL, "rate", str(total)))
    for i in range(SCRIPTED_PROCESSORS):
        lines.append(("counter", processor(i), "rate", str(per_processor(i))))
    lines.append(("counter", QUEUE, "instant", str(queue)))
    return lines


def trace_lines(agent):
    """The calls the stand-in traced for a script with a "trace" line, as lists of fields."""
    path = Path(agent.path).parent / "pdh_trace.txt"
    return [line.split(" ", 4) for line in path.read_text(encoding="utf-8").splitlines()]


def with_counters(agent_bin, directory, script):
    """The agent to run: for the Windows build a copy of the .exe beside the stand-in pdh.dll and
    its script (lines of fields); the Linux build as it is."""
    if not agent_bin.is_windows:
        return agent_bin
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    exe = directory / Path(agent_bin.path).name
    shutil.copyfile(agent_bin.path, exe)
    shutil.copyfile(_double_dll(agent_bin), directory / "pdh.dll")
    text = "".join("\t".join(fields) + "\n" for fields in script)
    (directory / "pdh_script.txt").write_text(text, encoding="utf-8")
    os.chmod(exe, 0o755)
    return DoubledAgent(agent_bin.kind, exe)

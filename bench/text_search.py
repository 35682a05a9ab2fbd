#!/usr/bin/python3
"""Whole-process speed of vfs.file.regexp against grep on the same files in the same run.

Writes two 200 MB log-like files to /tmp (one where the wanted words occur only on the last
line, one where "FATAL" starts every tenth line), runs `yelvan_vadido -t` and grep alternately on
each case, and prints the best time of each and the agent's speed as a share of grep's.

usage: text_search.py --agent build/bench/yelvan_vadido [--runs 7] [--size-mb 200]
"""
import argparse
import os
import subprocess
import sys
import time

LEVELS = ["info", "debug", "warning", "error"]


def write_log(path, size, every_tenth=None, last_line=""):
    with open(path, "w", encoding="ascii") as f:
        written, n, chunk = 0, 0, []
        while written < size:
            if every_tenth is not None and n % 10 == 9:
                line = "2015-01-01 00:00:%02u.%03u [worker-%02u] %s\n" % (
                    n // 1000 % 60, n % 1000, n % 16, every_tenth)
            else:
                line = "2015-01-01 %02u:%02u:%02u.%03u [worker-%02u] %s request %u handled in %u ms\n" % (
                    n // 3600000 % 24, n // 60000 % 60, n // 1000 % 60, n % 1000, n % 16,
                    LEVELS[n % 4], n * 7919, n % 997)
            chunk.append(line)
            written += len(line)
            n += 1
            if len(chunk) >= 10000:
                f.write("".join(chunk))
                chunk = []
        chunk.append(last_line)
        f.write("".join(chunk))


def best_time(command, runs):
    best = None
    out = None
    for _ in range(runs):
        start = time.perf_counter()
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        out = result.stdout.decode(errors="replace").strip()
        best = elapsed if best is None else min(best, elapsed)
    return best, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size-mb", type=int, default=200)
    args = parser.parse_args()
    size = args.size_mb * 1000 * 1000
    rare = "/tmp/yvn_text_rare.log"
    tenth = "/tmp/yvn_text_tenth.log"
    last = "2015-01-01 00:00:00.000 [main] FATAL disk quota exceeded\n"
    write_log(rare, size, last_line=last)
    write_log(tenth, size, every_tenth="FATAL disk full", last_line=last)
    eight = "PANIC|FATAL|ALERT|CRITICAL|EMERGENCY|SEVERE|ABORTED|CORRUPT"
    cases = [
        ("rare literal", rare, "FATAL [a-z]+ quota", ["-m1"], 80),
        ("rare literal, lines counted (start line 2)", rare, "FATAL [a-z]+ quota", ["-m1"], 80),
        ("literal on every tenth line, match at the end", tenth, "FATAL [a-z]+ q", ["-m1"], 50),
        ("alternation of two words", rare, "PANIC|FATAL", ["-m1"], 50),
        ("alternation of eight words", rare, eight, ["-m1"], 50),
        ("alternation in a group", rare, "(PANIC|FATAL) disk", ["-m1"], 50),
        ("only a short literal (\"-x\")", rare, "[0-9]{4}-x", ["-m1"], 25),
        ("no literal at all", rare, "[0-9]{4}[x-z]", ["-m1"], 25),
    ]
    print("| case | pattern | agent | grep | agent / grep | aim |")
    print("|---|---|---|---|---|---|")
    try:
        for name, path, pattern, grep_flags, aim in cases:
            # Page cache warm for both.
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL)
            start = ",,2" if "start line" in name else ""
            agent_cmd = [args.agent, "-t", "vfs.file.regexp[%s,\"%s\"%s]" % (path, pattern, start)]
            grep_cmd = ["grep", "-E"] + grep_flags + [pattern, path]
            agent, agent_out = best_time(agent_cmd, args.runs)
            grep, grep_out = best_time(grep_cmd, args.runs)
            found = "|" in agent_out and grep_out.split("\n")[-1] in agent_out
            print("| %s | `%s` | %.3f s | %.3f s | %.0f%%%s | >= %d%% |" % (
                name, pattern.replace("|", "\\|"), agent, grep, 100 * grep / agent,
                "" if found or not grep_out else " (answers differ!)", aim))
            sys.stdout.flush()
    finally:
        os.remove(rare)
        os.remove(tenth)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Long check of the 1-, 5- and 15-minute CPU averages through the real .exe under Wine, with the
tests' pdh.dll stand-in serving a scripted series: 10 % for the first `--switch` collections,
then 70 %. After `--seconds` the agent's system.cpu.util[,,avg1|avg5|avg15] are compared with the
averages of the series over the last 60, the last 300 and all values. A counter named by a
PerfCounter line gives the number of collections made, so each answer is checked against the
exact expected value. The short version of this is tests/e2e/test_collector.py."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tools"))
import yvn_get  # noqa: E402  (the passive-check client of tools/)
TOTAL = "\\Processor(_Total)\\% Processor Time"
NAMES = {238: "Processor", 6: "% Processor Time", 2: "System", 44: "Processor Queue Length"}


def ask(port, key):
    return yvn_get.query("127.0.0.1", port, key, False, 10).decode()


def expected(c, switch, seconds):
    # A rate: collection 1 gives no value; collections 2..c do.
    values = [10.0 if k <= switch else 70.0 for k in range(2, c + 1)][-900:]
    window = values[-seconds:] if seconds else values
    return sum(window) / len(window)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", default=os.path.join(REPO, "build/windows/yelvan_vadido.exe"))
    parser.add_argument("--seconds", type=int, default=330)
    parser.add_argument("--switch", type=int, default=200)
    parser.add_argument("--port", type=int, default=29877)
    args = parser.parse_args()
    work = tempfile.mkdtemp()
    exe = os.path.join(work, "yelvan_vadido.exe")
    shutil.copyfile(args.exe, exe)
    shutil.copyfile(os.path.join(os.path.dirname(args.exe), "pdh_double", "pdh.dll"),
                    os.path.join(work, "pdh.dll"))
    lines = ["name\t%d\t%s" % item for item in NAMES.items()]
    series = ",".join("10" if k <= args.switch else "70" for k in range(1, 1001))
    lines.append("counter\t%s\trate\t%s" % (TOTAL, series))
    lines += ["counter\t\\Processor(%d)\\%% Processor Time\trate\t1" % i for i in range(64)]
    lines.append("counter\t\\System\\Processor Queue Length\tinstant\t1")
    lines.append("counter\t\\Test\\Collections\tinstant\t%s" % ",".join(map(str, range(1, 1001))))
    with open(os.path.join(work, "pdh_script.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    conf = os.path.join(work, "agent.conf")
    with open(conf, "w") as f:
        f.write("Server=127.0.0.1\nListenIP=127.0.0.1\nListenPort=%d\nHostname=bench\n"
                "StartAgents=1\nPerfCounter=collections,\"\\Test\\Collections\",1\n" % args.port)
    env = dict(os.environ, YVN_WINEDLLOVERRIDES="pdh=n")
    agent = subprocess.Popen([os.path.join(REPO, "tools/wine/winerun"), exe, "-c",
                              "Z:" + conf.replace("/", "\\")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(args.seconds)
        for _ in range(20):
            before = ask(args.port, "collections")
            got = {m: ask(args.port, "system.cpu.util[,,%s]" % m) for m in ("avg1", "avg5", "avg15")}
            if ask(args.port, "collections") == before:
                break
        c = int(float(before))
        ok = True
        for mode, seconds in (("avg1", 60), ("avg5", 300), ("avg15", 0)):
            want = expected(c, args.switch, seconds)
            ok &= abs(float(got[mode]) - want) < 1e-6
            print("after %d collections: %s = %s, expected %.6f" % (c, mode, got[mode], want))
        print("all as expected" if ok else "MISMATCH")
    finally:
        agent.send_signal(2)
        agent.wait(timeout=15)


if __name__ == "__main__":
    main()

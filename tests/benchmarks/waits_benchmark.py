"""Costs of the waits after a command, measured on Tarvolin.exe under Wine.

1. Processor time during a 10-second wait for a file that never comes, as a
   share of one core: for Tarvolin.exe itself and for the prefix's
   wineserver, which answers each of its file tests.
2. Latency from a file appearing to the wait noticing it: the file is made
   from Linux at a known time while the runner waits, and the stamp of the
   log line that reports it is compared with that time.

Prints figures and ratios; it passes or fails nothing. Needs the windows
build: TARVOLIN_EXE, WINE_HELPERS_DIR and WINE_TEST_ROOT as ctest sets them
for the Wine tests (scripts/benchmark.sh sets them), or BUILD_DIR pointing
at the windows build tree.
"""
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "runner", "wine"))


def _default_environment():
    build = os.environ.get("BUILD_DIR") or os.path.join(HERE, "..", "..", "build", "windows")
    build = os.path.abspath(build)
    os.environ.setdefault("TARVOLIN_EXE", os.path.join(build, "runner", "Tarvolin.exe"))
    os.environ.setdefault("WINE_HELPERS_DIR",
                          os.path.join(build, "tests", "runner", "wine", "helpers"))
    os.environ.setdefault("WINE_TEST_ROOT", os.path.join(build, "wine"))


_default_environment()
import harness  # noqa: E402
from waits_observer import (BackgroundRun, cpu_seconds, entries, find_process,  # noqa: E402
                            wait_for_text)

WAIT_SECONDS = 10
LATENCY_SAMPLES = 15
BUSY_POLL_SHARE = 1.0   # a poll without pauses keeps one core busy
GOAL_SHARE = 0.01
GOAL_LATENCY = 0.100


def find_wineserver(prefix):
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                program = f.read().split(b"\0")[0]
            with open(f"/proc/{name}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if program.endswith(b"wineserver") or program.endswith(b"wineserver64"):
            if b"WINEPREFIX=" + prefix.encode() in environment:
                return int(name)
    return None


def processor_share(wine):
    folder_win = r"C:\Bench\Processor"
    wine.remove(folder_win)
    wine.remove(harness.DEFAULT_LOG)
    # A time-out of n ends the wait once more than n whole seconds have passed.
    folder = wine.program_folder(folder_win, ini=(
        f"[general]\nApplication description=Bench\ntimeout={WAIT_SECONDS - 1}\nmaxCmdNum=1\n"
        f"[command 1]\ncmd_name=exit_with.exe -c 0\nwaitFile={folder_win}\\never.flag\n"))
    wine.copy_helper("exit_with", folder_win + r"\exit_with.exe")

    run = BackgroundRun(wine, folder.exe)
    began = wait_for_text(wine, harness.DEFAULT_LOG, b"System will wait for file", run)
    if began is None:
        raise RuntimeError("the wait never began")
    runner, server = find_process(folder.exe), find_wineserver(wine.prefix)
    runner_before = cpu_seconds(runner)
    server_before = cpu_seconds(server) if server else 0.0
    ended = wait_for_text(wine, harness.DEFAULT_LOG, b"Time out is reached", run,
                          timeout=WAIT_SECONDS + 30)
    runner_cpu = cpu_seconds(runner) - runner_before
    server_cpu = (cpu_seconds(server) - server_before) if server else float("nan")
    run.result()
    wall = ended - began
    runner_share, server_share = runner_cpu / wall, server_cpu / wall
    print(f"processor during a {wall:.1f} s wait (time-out {WAIT_SECONDS - 1}):")
    print(f"  Tarvolin.exe  {runner_cpu:6.2f} s = {100 * runner_share:6.2f}% of one core"
          f"  ({runner_share / BUSY_POLL_SHARE:.4f} x a spinning poll,"
          f" {runner_share / GOAL_SHARE:.2f} x the 1% goal)")
    print(f"  wineserver    {server_cpu:6.2f} s = {100 * server_share:6.2f}% of one core")


def notice_latency(wine):
    folder_win = r"C:\Bench\Latency"
    wine.remove(folder_win)
    wine.remove(harness.DEFAULT_LOG)
    ini = (f"[general]\nApplication description=Bench\ntimeout=30\n"
           f"maxCmdNum={LATENCY_SAMPLES}\n")
    for n in range(1, LATENCY_SAMPLES + 1):
        ini += f"[command {n}]\ncmd_name=exit_with.exe -c 0\nwaitFile={folder_win}\\flag{n}\n"
    folder = wine.program_folder(folder_win, ini=ini)
    wine.copy_helper("exit_with", folder_win + r"\exit_with.exe")

    made = {}
    run = BackgroundRun(wine, folder.exe)
    for n in range(1, LATENCY_SAMPLES + 1):
        w2 = f'{n}: System will wait for file "{folder_win}\\flag{n}"'.encode()
        if wait_for_text(wine, harness.DEFAULT_LOG, w2, run) is None:
            raise RuntimeError(f"wait {n} never began")
        time.sleep(random.uniform(0.1, 0.6))  # land anywhere in the poll's cycle
        with open(os.path.join(folder.unix, f"flag{n}"), "wb"):
            pass
        made[n] = time.time()
    run.result()

    latencies = []
    for stamp, text in entries(wine.read_bytes(harness.DEFAULT_LOG)):
        prefix, _, rest = text.partition(b": ")
        if rest.startswith(b"Expected file exists now") and int(prefix) in made:
            latencies.append(stamp - made[int(prefix)])
    if not latencies:
        raise RuntimeError("no wait reported its file")
    median = statistics.median(latencies)
    print(f"file appearing to the wait noticing it ({len(latencies)} samples,"
          f" log stamps to the millisecond):")
    print(f"  median {1000 * median:6.1f} ms  min {1000 * min(latencies):6.1f} ms"
          f"  max {1000 * max(latencies):6.1f} ms"
          f"  ({median / GOAL_LATENCY:.2f} x the 100 ms goal)")


def main():
    with harness.WineSession("waits_benchmark", display=False) as wine:
        processor_share(wine)
        notice_latency(wine)


if __name__ == "__main__":
    main()

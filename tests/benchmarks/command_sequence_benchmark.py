"""What the runner costs per command, next to a plain command script.

Under Wine, Tarvolin.exe runs a script of 200 trivial commands (a helper that
exits at once); Wine's cmd.exe runs a .cmd script that starts the same 200
programs one after another and appends a line per program to a log. Each is
also timed with nothing to do (an empty script), and the difference divided
by 200 is the time per command. Prints both and their ratio; the runner
should cost no more per command than the command script.

Both are measured with the child built as a console program and as a GUI
program: a window-less runner gives every console child a console of its
own, which cmd.exe (itself running in a console) does not have to do.

Needs TARVOLIN_EXE, WINE_HELPERS_DIR and WINE_TEST_ROOT (scripts/benchmark.sh
sets them from the windows build).
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner", "wine"))
import harness  # noqa: E402

COMMANDS = 200
ROUNDS = 2  # the best of a few rounds: the machine is shared
CHILDREN = (("console child", "exit_with"), ("GUI child", "exit_with_gui"))
FOLDER = r"C:\Bench"
CHILD = FOLDER + r"\exit_with.exe"
RUNNER_LOG = FOLDER + r"\Tarvolin.log"
CMD_SCRIPT = FOLDER + r"\commands.cmd"
CMD_LOG = FOLDER + r"\commands.log"


def runner_script(count):
    lines = ["[general]", "Application description=Benchmark", r"logFile=C:\Bench",
             f"maxCmdNum={count}"]
    for number in range(1, count + 1):
        lines += [f"[command {number}]", "cmd_name=exit_with.exe -c 0"]
    return "\n".join(lines) + "\n"


def cmd_script(count):
    lines = ["@echo off"]
    for number in range(1, count + 1):
        lines += [f"{CHILD} -c 0", f"echo {number} done>>{CMD_LOG}"]
    return "\n".join(lines) + "\n"


def timed(wine, *args):
    started = time.monotonic()
    result = wine.wine(*args, timeout=600)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        raise RuntimeError(f"{args} failed ({result.returncode}):\n{result.stderr}")
    return seconds


def time_runner(wine, folder, count):
    wine.write_file(FOLDER + r"\Tarvolin.ini", runner_script(count))
    wine.remove(RUNNER_LOG)
    seconds = timed(wine, folder.exe)
    completed = (wine.read_bytes(RUNNER_LOG) or b"").count(b": return value is 0")
    if completed != count:
        raise RuntimeError(f"the runner completed {completed} of {count} commands")
    return seconds


def time_cmd(wine, count):
    wine.write_file(CMD_SCRIPT, cmd_script(count))
    wine.remove(CMD_LOG)
    seconds = timed(wine, "cmd", "/c", CMD_SCRIPT)
    lines = (wine.read_bytes(CMD_LOG) or b"").count(b" done")
    if lines != count:
        raise RuntimeError(f"the command script logged {lines} of {count} programs")
    return seconds


def per_command(measure, count):
    """Seconds per command: (best full run - best empty run) / count."""
    full = min(measure(count) for _ in range(ROUNDS))
    empty = min(measure(0) for _ in range(ROUNDS))
    return (full - empty) / count, full, empty


def main():
    print(f"{COMMANDS} trivial commands under Wine (best of {ROUNDS}):")
    with harness.WineSession("command_sequence_benchmark", display=False) as wine:
        folder = wine.program_folder(FOLDER, ini=runner_script(0))
        timed(wine, folder.exe)  # warm up Wine's caches for both sides
        timed(wine, "cmd", "/c", "exit")

        for label, helper in CHILDREN:
            wine.copy_helper(helper, CHILD)
            runner, runner_full, runner_empty = per_command(
                lambda n: time_runner(wine, folder, n), COMMANDS)
            script, script_full, script_empty = per_command(lambda n: time_cmd(wine, n), COMMANDS)
            print(f"{label}:")
            print(f"  Tarvolin.exe : {runner * 1000:7.2f} ms per command "
                  f"(run {runner_full:.2f} s, empty script {runner_empty:.2f} s)")
            print(f"  cmd.exe .cmd : {script * 1000:7.2f} ms per command "
                  f"(run {script_full:.2f} s, empty script {script_empty:.2f} s)")
            print(f"  ratio runner / command script: {runner / script:.2f}", flush=True)


if __name__ == "__main__":
    main()

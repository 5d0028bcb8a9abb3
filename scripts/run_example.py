#!/usr/bin/env python3
"""Runs Tarvolin.exe with one install script in a fresh Wine prefix and
prints the exit code, the message boxes answered and the run log.

    run_example.py --build build/windows examples/Tarvolin.ini

The program is placed as C:\\Example\\Tarvolin.exe with the script beside
it, and every other file and folder beside the script is copied along (a
dta-mode script brings its dta files and application folders); text files
get Windows line ends. Message boxes are answered with OK as they come.
"""
import argparse
import os
import sys

TEXT_FILES = (".ini", ".dta", ".cmd", ".bat", ".txt")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "runner", "wine"))
import harness  # noqa: E402


def windows_text(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def copy_beside(wine, script, win_folder):
    """Copies the files and folders beside the script into win_folder."""
    source = os.path.dirname(os.path.abspath(script))
    for base, _, files in os.walk(source):
        for name in files:
            path = os.path.join(base, name)
            if os.path.samefile(path, script):
                continue
            relative = os.path.relpath(path, source)
            with open(path, "rb") as f:
                data = f.read()
            if name.lower().endswith(TEXT_FILES):
                data = windows_text(data)
            wine.write_file(win_folder + "\\" + relative.replace(os.sep, "\\"), data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the windows build folder")
    parser.add_argument("script", help="the Tarvolin.ini to run")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("TARVOLIN_EXE", os.path.join(build, "runner", "Tarvolin.exe"))
    os.environ.setdefault("WINE_HELPERS_DIR", os.path.join(build, "tests", "runner", "wine", "helpers"))
    os.environ.setdefault("WINE_TEST_ROOT", os.path.join(build, "wine"))

    with open(args.script, "rb") as f:
        script = windows_text(f.read())

    print("Preparing a Wine prefix (takes about 20 s) ...", flush=True)
    with harness.WineSession("example") as wine:
        folder = wine.program_folder(r"C:\Example", ini=script)
        copy_beside(wine, args.script, r"C:\Example")
        wine.remove(harness.DEFAULT_LOG)
        print(f"Running {folder.exe} with {args.script}", flush=True)
        result = wine.run(folder.exe, timeout=600)
        for text in result.boxes:
            print(f"Message box (answered OK): {text}")
        print(f"Exit code: {result.exit_code}")
        log = wine.read_bytes(harness.DEFAULT_LOG)
        print(rf"Run log ({harness.DEFAULT_LOG}):")
        print(log.decode("latin-1").replace("\r\n", "\n") if log is not None else "(none written)")
        # A log elsewhere (logFile) is left in the prefix, which the session removes.
    return 0


if __name__ == "__main__":
    sys.exit(main())

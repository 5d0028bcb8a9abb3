"""Tarvolin.exe under Wine as an elevated, unattended run meets it: links
planted as Tarvolin.log, runs sharing one log, a run killed mid-command, and
a window station where nobody can see a box."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STAMP = rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d:[ \d]{2}\d - "
STARTS = b"Tarvolin 1. 0. 1. 5 starts"
COMPLETES = b"Tarvolin 1. 0. 1. 5 completes successfully"
ERROR_LINE = b" " * 25 + b"1 error"
TARGET = b"the planter's file\r\n"

wine = None


def setUpModule():
    global wine
    wine = harness.WineSession("unattended")
    wine.start()


def tearDownModule():
    wine.stop()


def entries(log):
    """The log's lines without their stamps; every non-empty line must
    carry a whole stamp, so a line cut into by another must fail."""
    result = []
    for line in log.split(b"\r\n"):
        if line:
            assert re.match(STAMP, line), line
            result.append(re.sub(b"^" + STAMP, b"", line))
    return result


def start_wine(args, out_path, debug="fixme-all"):
    """Starts `wine <args>` without waiting; output goes to a file."""
    with open(out_path, "wb") as out:
        return subprocess.Popen(["wine", *args], env=wine.env(debug), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, cwd=wine.scratch)


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1")


class PlantedLinks(unittest.TestCase):
    """A link at the log's name is never written through: the target stays
    as it was (or absent) and the run ends normally without a log."""

    def plant_and_run(self, kind, log_folder):
        win_target = r"C:\Planter\target.txt"
        wine.remove(r"C:\Planter")
        wine.remove(harness.DEFAULT_LOG)
        target = wine.unix_path(win_target)
        if kind != "dangling":
            wine.write_file(win_target, TARGET)
        else:
            os.makedirs(os.path.dirname(target))
        setting = ""
        if log_folder is not None:
            wine.remove(log_folder)
            os.makedirs(wine.unix_path(log_folder))
            setting = f"logFile={log_folder}\n"
        log = wine.unix_path((log_folder or r"c:\windows\temp") + r"\Tarvolin.log")
        if kind == "hard":
            os.link(target, log)
        else:
            os.symlink(target, log)

        folder = wine.program_folder(r"C:\Apps\Links", ini="[general]\n" + setting)
        result = wine.run(folder.exe)
        where = f"{kind} link in {log_folder or 'the default folder'}"
        self.assertEqual(result.exit_code, 0, where)
        self.assertEqual(result.boxes, [], where)
        if kind == "dangling":
            self.assertFalse(os.path.lexists(target), f"{where}: target created")
        else:
            with open(target, "rb") as f:
                self.assertEqual(f.read(), TARGET, where)
        self.assertTrue(os.path.islink(log) or os.path.samefile(log, target), f"{where}: link replaced")
        if log_folder is not None:
            self.assertIsNone(wine.read_bytes(harness.DEFAULT_LOG), f"{where}: no fallback")

    def test_links_in_the_log_file_folder(self):
        for kind in ("symbolic", "dangling", "hard"):
            self.plant_and_run(kind, r"C:\Logs")

    def test_links_in_the_default_folder(self):
        for kind in ("symbolic", "dangling", "hard"):
            self.plant_and_run(kind, None)


class SharedLog(unittest.TestCase):
    COMMANDS = 300

    def script(self, name):
        """A run whose every command fails its file gate at once: two lines
        per command, no child to wait for, each line naming its run."""
        lines = [f"[general]\nlogFile=C:\\Shared\nApplication description={name}\n"
                 f"maxCmdNum={self.COMMANDS}\n"]
        for number in range(1, self.COMMANDS + 1):
            lines.append(f"[command {number}]\ncmd_name={name}_{number}.exe\ncheckFile=C:\\none\n")
        return "".join(lines)

    def expected(self, name):
        lines = [STARTS, f'"{name}" in Tarvolin.ini will start'.encode()]
        for number in range(1, self.COMMANDS + 1):
            lines.append(b" " * 25 + str(number).encode() + b" error")
            lines.append(f'{number}: file "C:\\none" doesn\'t exist and "{name}_{number}.exe" '
                         f"will be skipped".encode())
        lines += [f'"{name}" in Tarvolin.ini is completed'.encode(), COMPLETES]
        return lines

    def test_three_runs_at_once_keep_every_line_whole(self):
        wine.remove(r"C:\Shared")
        os.makedirs(wine.unix_path(r"C:\Shared"))
        names = ["RunA", "RunB", "RunC"]
        runs = []
        for name in names:
            folder = wine.program_folder(f"C:\\Apps\\{name}", ini=self.script(name))
            out = os.path.join(wine.scratch, f"{name}.out")
            runs.append((start_wine([wine.helper("run_exit_code"), folder.exe], out), out))
        for proc, out in runs:
            proc.wait(timeout=120)
            self.assertEqual(read_text(out).split()[-1], "0", read_text(out))

        log = wine.read_bytes(r"C:\Shared\Tarvolin.log")
        self.assertEqual(log.count(b"\r\n\r\n"), 3, "one empty line before each run")
        lines = entries(log)
        # Each run's own lines in their order; all lines exactly once.
        for name in names:
            self.assertEqual([line for line in lines if name.encode() in line],
                             [line for line in self.expected(name) if name.encode() in line], name)
        self.assertEqual(sorted(lines), sorted(line for name in names for line in self.expected(name)))


class KilledRun(unittest.TestCase):
    def test_every_line_up_to_the_running_command_is_in_the_log(self):
        wine.remove(harness.DEFAULT_LOG)
        folder = wine.program_folder(
            r"C:\Apps\Killed",
            ini="[general]\nApplication description=Killed\n[command 1]\ncmd_name=exit_with.exe -c 3\n"
                "[command 2]\ncmd_name=sleep_ms.exe -t 60000\n[command 3]\ncmd_name=exit_with.exe -c 4\n")
        wine.copy_helper("exit_with", r"C:\Apps\Killed\exit_with.exe")
        wine.copy_helper("sleep_ms", r"C:\Apps\Killed\sleep_ms.exe")
        # `wine` runs the program in the process it starts: that is the one to kill.
        proc = start_wine([folder.exe], os.path.join(wine.scratch, "killed.out"))
        waiting = b'2: "sleep_ms.exe -t 60000" will start'
        deadline = time.monotonic() + 60
        while waiting not in (wine.read_bytes(harness.DEFAULT_LOG) or b""):
            self.assertLess(time.monotonic(), deadline, "the second command never started")
            self.assertIsNone(proc.poll(), "the run ended early")
            time.sleep(0.1)
        with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
            self.assertIn(b"Tarvolin.exe", f.read())
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)

        self.assertEqual(entries(wine.read_bytes(harness.DEFAULT_LOG)), [
            STARTS, b'"Killed" in Tarvolin.ini will start',
            b'1: "exit_with.exe -c 3" will start', b'1: "exit_with.exe -c 3" is completed',
            b"1: return value is 3", waiting])


class UnseenWindowStation(unittest.TestCase):
    """On a desktop of a new window station (not visible) every box is
    passed over as answered; on the visible desktop the boxes still show."""

    MISSING = "[general]\n[command 1]\ncmd_name=nothere.exe /x\n"
    STEPS = "[general]\nstepByStep=1\nApplication description=Steps\n[command 1]\ncmd_name=exit_with.exe -c 0\n"

    def folder(self, name, ini):
        folder = wine.program_folder(f"C:\\Apps\\{name}", ini=ini)
        wine.copy_helper("exit_with", f"C:\\Apps\\{name}\\exit_with.exe")
        return folder

    def run_unseen(self, folder):
        wine.remove(harness.DEFAULT_LOG)
        result = wine.wine(wine.helper("run_on_hidden_station"), "60000", folder.exe,
                           winedebug="fixme-all,+msgbox", timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("MSGBOX_OnInit", result.stderr, "a box was made")
        return result.stdout.split()[-1], entries(wine.read_bytes(harness.DEFAULT_LOG))

    def test_missing_program_ends_by_itself_and_shows_its_box_only_where_seen(self):
        folder = self.folder("Missing", self.MISSING)
        code, log = self.run_unseen(folder)
        self.assertEqual(code, "-1")
        fatal = [ERROR_LINE, b"1: nothere.exe doesn't exist", b"1: Tarvolin.exe exit"]
        self.assertEqual(log[-3:], fatal)

        wine.remove(harness.DEFAULT_LOG)
        seen = wine.run(folder.exe)
        self.assertEqual((seen.exit_code, seen.boxes), (-1, ["nothere.exe doesn't exist"]))
        self.assertEqual(entries(wine.read_bytes(harness.DEFAULT_LOG)), log)

    def test_step_by_step_run_finishes_and_shows_its_boxes_only_where_seen(self):
        folder = self.folder("Steps", self.STEPS)
        code, log = self.run_unseen(folder)
        self.assertEqual(code, "0")
        self.assertEqual(log[-1], COMPLETES)

        wine.remove(harness.DEFAULT_LOG)
        seen = wine.run(folder.exe)
        self.assertEqual(seen.exit_code, 0)
        self.assertEqual(seen.boxes, ['"Steps" in Tarvolin.ini will start', '"exit_with.exe -c 0" will start',
                                      '"exit_with.exe -c 0" is completed', '"Steps" in Tarvolin.ini is completed'])
        self.assertEqual(entries(wine.read_bytes(harness.DEFAULT_LOG)), log)


if __name__ == "__main__":
    unittest.main()

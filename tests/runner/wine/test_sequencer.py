"""Tarvolin.exe under Wine carrying out script commands: children and their
return values, step-by-step boxes, gates, the quit command, a program that
cannot be found, installer packages, a command that cannot be started and
the restart at the end of a run."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STAMP = rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d:[ \d]{2}\d - "
ERROR = b" " * 25

wine = None


def setUpModule():
    global wine
    wine = harness.WineSession("sequencer")
    wine.start()


def tearDownModule():
    wine.stop()


def log_lines(data):
    """The entries of a log, stamps removed, without the blank opening lines."""
    lines = [re.sub(b"^" + STAMP, b"", line) for line in data.split(b"\r\n")]
    return [line for line in lines if line]


def ran(number, command_line, return_value):
    return [f'{number}: "{command_line}" will start'.encode(),
            f'{number}: "{command_line}" is completed'.encode(),
            f"{number}: return value is {return_value}".encode()]


class SequencerCase(unittest.TestCase):
    """Each test runs in a program folder of its own, named after the test."""

    def setUp(self):
        self.win_folder = "C:\\Apps\\" + self._testMethodName
        wine.remove(self.win_folder)
        wine.remove(harness.DEFAULT_LOG)

    def make_folder(self, ini, helpers=("exit_with",)):
        folder = wine.program_folder(self.win_folder, ini=ini)
        for name in helpers:
            wine.copy_helper(name, f"{self.win_folder}\\{name}.exe")
        return folder

    def log(self):
        data = wine.read_bytes(harness.DEFAULT_LOG)
        self.assertIsNotNone(data, "no run log was written")
        return log_lines(data)

    def body(self, description="Test"):
        """The log between the script's start and end lines (or its end)."""
        lines = self.log()
        start = f'"{description}" in Tarvolin.ini will start'.encode()
        self.assertIn(start, lines)
        lines = lines[lines.index(start) + 1:]
        end = f'"{description}" in Tarvolin.ini is completed'.encode()
        return lines[:lines.index(end)] if end in lines else lines


class ReturnValues(SequencerCase):
    def test_exit_codes_are_logged_signed_and_the_run_goes_on(self):
        folder = self.make_folder(
            "[general]\nApplication description=Test\nmaxCmdNum=2\n"
            "[command 1]\ncmd_name=exit_with.exe -c 3010\n"
            "[command 2]\ncmd_name=exit_with.exe -c 0xC0000005\n")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(result.boxes, [])
        self.assertEqual(self.body(),
                         ran(1, "exit_with.exe -c 3010", 3010) +
                         ran(2, "exit_with.exe -c 0xC0000005", -1073741819))


class StepByStep(SequencerCase):
    def test_boxes_in_order_around_the_child(self):
        folder = self.make_folder(
            "[general]\nApplication description=Test\nstepByStep=1\nmaxCmdNum=1\n"
            "[command 1]\ncmd_name=record_command_line.exe /a\n",
            helpers=("record_command_line",))
        record = self.win_folder + "\\record_command_line.txt"
        seen = []  # per box: had the child run, and the log lines so far

        def on_box(window, index):
            seen.append((wine.read_bytes(record) is not None, self.log()))

        result = wine.run(folder.exe, on_box=on_box)
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(result.boxes, [
            '"Test" in Tarvolin.ini will start',
            '"record_command_line.exe /a" will start',
            '"record_command_line.exe /a" is completed',
            '"Test" in Tarvolin.ini is completed'])
        self.assertEqual([child_ran for child_ran, _ in seen], [False, False, True, True])
        # Each box comes before the log line that repeats its text.
        for (_, lines), text in zip(seen, result.boxes):
            self.assertFalse(any(line.endswith(text.encode()) for line in lines), text)
        self.assertEqual(self.body(), ran(1, "record_command_line.exe /a", 0))


class QuitCommand(SequencerCase):
    def test_skipped_by_its_gate_then_reached(self):
        folder = self.make_folder(
            "[general]\nApplication description=Test\n"
            "[command 1]\ncmd_name=errorQuit\ncheckFile=C:\\absent.txt\n"
            "[command 2]\ncmd_name=exit_with.exe -c 0\n"
            "[command 3]\ncmd_name=errorQuit\ncheckNoFile=C:\\absent.txt\n"
            "[command 4]\ncmd_name=exit_with.exe -c 4\n")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, -1)
        self.assertEqual(result.boxes, [])
        self.assertEqual(self.body(), [
            b'1: file "C:\\absent.txt" doesn\'t exist and "errorQuit" will be skipped'] +
            ran(2, "exit_with.exe -c 0", 0) + [
            ERROR + b"1 error",
            b"3: Tarvolin.exe will exit due to some requirements not satiffied"])


class MissingProgram(SequencerCase):
    def test_box_even_when_quiet_and_minus_one(self):
        folder = self.make_folder(
            "[general]\nApplication description=Test\nshow=0\nstepByStep=0\n"
            "[command 1]\ncmd_name=setup.exe silent\n"
            "[command 2]\ncmd_name=exit_with.exe -c 0\n")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, -1)
        self.assertEqual(result.boxes, ["setup.exe silent doesn't exist"])
        self.assertEqual(self.body(), [
            ERROR + b"1 error", b"1: setup.exe silent doesn't exist", b"1: Tarvolin.exe exit"])


class StartFailures(SequencerCase):
    def test_package_prefix_and_a_command_that_cannot_start(self):
        # pkg.msi is no real package: the installer starts, fails and says so
        # in its return value. script.cmd is found by the lookup, but a
        # command line starts only programs, so "script /x" cannot start.
        folder = self.make_folder(
            "[general]\nApplication description=Test\nmaxCmdNum=3\n"
            "[command 1]\ncmd_name=pkg.msi /qn\n"
            "[command 2]\ncmd_name=script /x\n"
            "[command 3]\ncmd_name=exit_with.exe -c 7\n")
        wine.write_file(self.win_folder + "\\pkg.msi", b"not a package")
        wine.write_file(self.win_folder + "\\script.cmd", "exit 0\n")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)
        body = self.body()
        prefixed = "C:\\Windows\\System32\\msiexec.exe /i pkg.msi /qn"
        self.assertEqual(body[:2], [f'1: "{prefixed}" will start'.encode(),
                                    f'1: "{prefixed}" is completed'.encode()])
        self.assertRegex(body[2], rb"^1: return value is -?[1-9]\d*$")
        self.assertEqual(body[3:6], [
            b'2: "script /x" will start',
            ERROR + b"1 error",
            b'2: "script /x" could not be started (error 2)'])
        self.assertEqual(body[6:], ran(3, "exit_with.exe -c 7", 7))


class Restart(SequencerCase):
    def test_restart_command_runs_before_the_closing_line(self):
        folder = self.make_folder(
            "[general]\nApplication description=Test\nreboot=1\nmaxCmdNum=1\n"
            "[command 1]\ncmd_name=exit_with.exe -c 0\n")
        wine.copy_helper("record_command_line", self.win_folder + "\\shutdown.exe")
        result = wine.run(folder.exe, extra_env={"RECORD_SNAPSHOT": harness.DEFAULT_LOG})
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(wine.read_bytes(self.win_folder + "\\shutdown.txt"),
                         b"shutdown -r -t 00\r\n")
        seen = log_lines(wine.read_bytes(self.win_folder + "\\shutdown.seen"))
        self.assertEqual(seen[-1], b'"Test" in Tarvolin.ini is completed')
        self.assertTrue(self.log()[-1].endswith(b" completes successfully"))


if __name__ == "__main__":
    unittest.main()

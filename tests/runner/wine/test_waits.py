"""Tarvolin.exe under Wine with registry gates and the waits after a command:
gates against values seeded with `wine reg add`, a file and a registry value
that appear after the command has ended, and a wait that times out."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from waits_observer import (BackgroundRun, cpu_seconds, entries, find_process, texts,  # noqa: E402
                            wait_for_text)

KEY = r"HKEY_CURRENT_USER\Software\TarvolinWaits"
WARNING = " " * 25 + "{} Warning"

wine = None


def setUpModule():
    global wine
    wine = harness.WineSession("waits")
    wine.start()
    wine.reg_add(KEY, "Text", "Hello")
    wine.reg_add(KEY, "", "default text")
    wine.reg_add(KEY, "Multi", r"first\0second", type="REG_MULTI_SZ")
    wine.reg_add(KEY, "Expand", r"%SystemRoot%\x", type="REG_EXPAND_SZ")
    wine.reg_add(KEY, "Number", "7", type="REG_DWORD")
    wine.reg_add(KEY, "Blank", type="REG_BINARY")  # no data: zero bytes stored


def tearDownModule():
    wine.stop()


def ran(number, command_line, return_value):
    return [f'{number}: "{command_line}" will start',
            f'{number}: "{command_line}" is completed',
            f"{number}: return value is {return_value}"]


class WaitsCase(unittest.TestCase):
    """Each test runs in a program folder of its own, named after the test."""

    def setUp(self):
        self.win_folder = "C:\\Apps\\" + self._testMethodName
        wine.remove(self.win_folder)
        wine.remove(harness.DEFAULT_LOG)

    def make_folder(self, ini):
        folder = wine.program_folder(self.win_folder, ini=ini)
        for name in ("exit_with", "waits_later"):
            wine.copy_helper(name, f"{self.win_folder}\\{name}.exe")
        return folder

    def log(self):
        data = wine.read_bytes(harness.DEFAULT_LOG)
        self.assertIsNotNone(data, "no run log was written")
        return data

    def body(self):
        """Log texts between the script's start and end lines."""
        lines = [line.decode("latin-1") for line in texts(self.log())]
        start = lines.index('"Test" in Tarvolin.ini will start')
        end = lines.index('"Test" in Tarvolin.ini is completed')
        return lines[start + 1:end]

    def stamp_of(self, text):
        for stamp, entry in entries(self.log()):
            if entry.decode("latin-1") == text:
                return stamp
        self.fail(f"no log line {text!r}")


class RegistryGates(WaitsCase):
    def test_gates_judge_keys_values_types_and_data(self):
        # (setting, reference, passes)
        gates = [
            ("checkReg", KEY, True),
            ("checkReg", KEY + ",", True),
            ("checkReg", KEY + "Missing", False),
            ("checkReg", "HKEY_LOCAL_MACHINE\\", True),
            ("checkReg", KEY.replace("HKEY_CURRENT_USER", "hkey_current_user"), False),
            ("checkReg", KEY + ",Text", True),
            ("checkReg", KEY + ",Text,Hello", True),
            ("checkReg", KEY + ",Text,hello", False),
            ("checkReg", KEY + ",Text, Hello", True),
            ("checkReg", KEY + ",,default text", True),
            ("checkReg", KEY + ",Multi,first", True),
            ("checkReg", KEY + ",Multi,second", False),
            ("checkReg", KEY + r",Expand,%SystemRoot%\x", True),
            ("checkReg", KEY + ",Number", False),
            ("checkReg", KEY + ",Number,7", False),
            ("checkReg", KEY + ",Blank", True),
            ("checkReg", KEY + ",Blank,", True),
            ("checkReg", KEY + ",Blank,x", False),
            ("checkReg", KEY + ",Absent", False),
            ("checkNoReg", KEY + ",Number", True),
            ("checkNoReg", KEY + ",Text", False),
        ]
        ini = f"[general]\nApplication description=Test\nmaxCmdNum={len(gates)}\n"
        for number, (setting, reference, _) in enumerate(gates, 1):
            ini += f"[command {number}]\ncmd_name=exit_with.exe -c {number}\n{setting}={reference}\n"
        folder = self.make_folder(ini)
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)

        expected, errors = [], 0
        for number, (setting, reference, passes) in enumerate(gates, 1):
            command = f"exit_with.exe -c {number}"
            if passes:
                expected += ran(number, command, number)
                continue
            errors += 1
            state = "doesn't exist" if setting == "checkReg" else "exists"
            expected += [" " * 25 + f"{errors} error",
                         f'{number}: registry "{reference}" {state} and "{command}" will be skipped']
        self.assertEqual(self.body(), expected)


class FileWait(WaitsCase):
    def test_file_created_after_the_command_ends_is_noticed_without_burning_processor(self):
        flag = self.win_folder + "\\done.flag"
        command = f"waits_later.exe /after 2000 /file {flag}"
        folder = self.make_folder(
            "[general]\nApplication description=Test\ntimeout=30\nmaxCmdNum=1\n"
            f"[command 1]\ncmd_name={command}\nwaitFile={flag}\n")
        w2 = f'1: System will wait for file "{flag}" to exist before it goes to the next command'
        w6 = "1: Expected file exists now. Tarvolin will go to the next command"

        run = BackgroundRun(wine, folder.exe)
        waiting = wait_for_text(wine, harness.DEFAULT_LOG, w2.encode(), run)
        self.assertIsNotNone(waiting, "the wait never began")
        pid = find_process(folder.exe)
        self.assertIsNotNone(pid, "no Linux process for " + folder.exe)
        cpu_before = cpu_seconds(pid)
        wait_for_text(wine, harness.DEFAULT_LOG, w6.encode(), run)
        cpu_during = cpu_seconds(pid) - cpu_before
        wall_during = time.time() - waiting
        self.assertEqual(run.result().exit_code, 0)

        self.assertEqual(self.body(), ran(1, command, 0) + [w2, w6])
        waited = self.stamp_of(w6) - self.stamp_of('1: return value is 0')
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 4.0)
        # Sleeping between passes costs about 1% of the waiting time; a poll
        # that spins costs 20% and more in the runner alone (the rest of the
        # core goes to the wineserver answering its file tests).
        self.assertLess(cpu_during, 0.05 * wall_during + 0.03,
                        f"{cpu_during:.2f} s of processor in {wall_during:.2f} s of waiting")


class TimeOut(WaitsCase):
    def test_missing_file_ends_the_wait_with_a_warning(self):
        flag = self.win_folder + "\\never.flag"
        folder = self.make_folder(
            "[general]\nApplication description=Test\ntimeout=1\nmaxCmdNum=2\n"
            f"[command 1]\ncmd_name=exit_with.exe -c 0\nwaitFile={flag}\n"
            "[command 2]\ncmd_name=exit_with.exe -c 2\n")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)
        w2 = f'1: System will wait for file "{flag}" to exist before it goes to the next command'
        w4 = "1: Time out is reached, but the file expected still doesn't exist"
        self.assertEqual(self.body(), ran(1, "exit_with.exe -c 0", 0) +
                         [w2, WARNING.format(1), w4] + ran(2, "exit_with.exe -c 2", 2))
        waited = self.stamp_of(w4) - self.stamp_of(w2)
        self.assertGreater(waited, 0.9)
        self.assertLess(waited, 3.0)


class RegistryWait(WaitsCase):
    def test_value_set_after_the_command_ends_is_noticed(self):
        later = KEY + r"\Later"
        wine.reg_delete(later)
        command = f"waits_later.exe /after 1500 /reg {later} Ready yes"
        reference = later + ",Ready,yes"
        folder = self.make_folder(
            "[general]\nApplication description=Test\ntimeout=30\nmaxCmdNum=1\n"
            f"[command 1]\ncmd_name={command}\nwaitReg={reference}\n")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)
        w7 = "1: Expected registry exists now. Tarvolin will go to the next command"
        self.assertEqual(self.body(), ran(1, command, 0) + [
            f'1: System will wait for registry "{reference}" to exist before it goes to the '
            "next command", w7])
        waited = self.stamp_of(w7) - self.stamp_of("1: return value is 0")
        self.assertGreater(waited, 1.0)
        self.assertLess(waited, 4.0)


if __name__ == "__main__":
    unittest.main()

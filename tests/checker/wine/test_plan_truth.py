"""TarvolinCheck.exe --plan --here under Wine against the truth: with seeded
files and registry values it names the commands that would run, and its
predicted log and exit code are what the real Tarvolin.exe then writes and
returns in the same prefix."""
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.environ.get("WINE_HARNESS_DIR", ""))
import harness  # noqa: E402

STAMP = rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d:[ \d]{2}\d - "
PLACEHOLDERS = {"<exit code>": r"-?\d+", "<start error>": r"\d+", "<version>": r".*"}
REG_KEY = r"HKCU\Software\TarvolinPlan"

wine = None


def setUpModule():
    global wine
    wine = harness.WineSession("checker_plan")
    wine.start()
    wine.reg_add(REG_KEY, "Version", "1.0")


def tearDownModule():
    wine.stop()


def log_lines(data):
    lines = [re.sub(b"^" + STAMP, b"", line) for line in data.split(b"\r\n")]
    return [line.decode("latin-1") for line in lines if line]


def as_pattern(predicted):
    pattern = re.escape(predicted)
    for placeholder, regex in PLACEHOLDERS.items():
        pattern = pattern.replace(re.escape(placeholder), regex)
    return "^" + pattern + "$"


class PlanAgainstRun(unittest.TestCase):
    def plan_and_run(self, name, ini, files=(), helpers=("exit_with",)):
        folder_win = "C:\\Apps\\" + name
        wine.remove(folder_win)
        wine.remove(harness.DEFAULT_LOG)
        folder = wine.program_folder(folder_win, ini=ini)
        for helper in helpers:
            wine.copy_helper(helper, f"{folder_win}\\{helper}.exe")
        for path, content in files:
            wine.write_file(path, content)
        shutil.copyfile(os.environ["TARVOLIN_CHECK_EXE"], os.path.join(folder.unix, "TarvolinCheck.exe"))
        plan = wine.wine(f"{folder_win}\\TarvolinCheck.exe", "--plan", "--here", f"{folder_win}\\Tarvolin.ini")
        self.assertEqual(plan.returncode, 0, plan.stderr)
        text = plan.stdout.replace("\r\n", "\n")
        predicted, exit_code, in_log = [], None, False
        for line in text.split("\n"):
            if line == "Predicted log:":
                in_log = True
            elif line.startswith("Predicted exit code: "):
                exit_code = int(line.split(": ")[1])
                in_log = False
            elif in_log and line.startswith("  | "):
                predicted.append(line[4:])
        result = wine.run(folder.exe)
        actual = log_lines(wine.read_bytes(harness.DEFAULT_LOG) or b"")
        self.assertEqual(len(actual), len(predicted), f"plan:\n{text}\nlog:\n" + "\n".join(actual))
        for want, got in zip(predicted, actual):
            self.assertRegex(got, as_pattern(want))
        self.assertEqual(result.exit_code, exit_code)
        return text

    def test_gates_and_the_quit_command(self):
        text = self.plan_and_run("Gates", (
            "[general]\nApplication description=Plan\nmaxCmdNum=5\ntimeout=2\n"
            "[command 1]\ncmd_name=exit_with.exe -c 3\ncheckFile=C:\\Apps\\Gates\\present.txt\n"
            "waitFile=%SystemDrive%\\Apps\\Gates\\present.txt\n"
            "[command 2]\ncmd_name=exit_with.exe -c 4\n"
            "checkReg=HKEY_CURRENT_USER\\Software\\TarvolinPlan,Version,2.0\n"
            "[command 3]\ncmd_name=exit_with.exe -c 5\n"
            "checkNoReg=HKEY_CURRENT_USER\\Software\\TarvolinPlan,Version,1.0\n"
            "[command 4]\ncmd_name=errorQuit\ncheckNoFile=C:\\Apps\\Gates\\absent.txt\n"
            "[command 5]\ncmd_name=exit_with.exe -c 6\n"),
            files=[("C:\\Apps\\Gates\\present.txt", "here")])
        self.assertIn("command 1: runs", text)
        self.assertIn("command 2: skipped by checkReg", text)
        self.assertIn("command 3: skipped by checkNoReg", text)
        self.assertIn("command 4: ends the run (quit)", text)
        self.assertNotIn("command 5:", text.split("On this machine now:")[1])

    def test_start_failure_time_out_and_success(self):
        text = self.plan_and_run("Waits", (
            "[general]\nApplication description=Waits\nmaxCmdNum=3\ntimeout=1\n"
            "[command 1]\ncmd_name=install /q\n"
            "[command 2]\ncmd_name=exit_with.exe -c 0\nwait=1\nwaitFile=C:\\Apps\\Waits\\never.txt\n"
            "waitReg=HKEY_CURRENT_USER\\Software\\TarvolinPlan,Version\n"
            "[command 3]\ncmd_name=errorQuit\ncheckFile=C:\\Apps\\Waits\\never.txt\n"),
            files=[("C:\\Apps\\Waits\\install.cmd", "@exit 0\n")])
        self.assertIn("command 1: starts and fails to start", text)
        self.assertIn("command 3: skipped by checkFile", text)

    def test_program_that_cannot_be_found(self):
        self.plan_and_run("Missing", (
            "[general]\nApplication description=Missing\nmaxCmdNum=2\n"
            "[command 1]\ncmd_name=exit_with.exe -c 1\n"
            "[command 2]\ncmd_name=setup.exe silent\n"))


if __name__ == "__main__":
    unittest.main()

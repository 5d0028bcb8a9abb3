"""Tarvolin.exe under Wine: start-up, the run log, the fatal exit and the
closing line, as a user sees them (boxes, log bytes, full exit code)."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

MISSING_SCRIPT = "You must provide a Tarvolin.ini file in the same folder as Tarvolin.exe"
STAMP = rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d:[ \d]{2}\d - "
STARTS = b"Tarvolin 1. 0. 1. 5 starts"
COMPLETES = b"Tarvolin 1. 0. 1. 5 completes successfully"

wine = None


def setUpModule():
    global wine
    wine = harness.WineSession("frame")
    wine.start()


def tearDownModule():
    wine.stop()


def entries(log):
    """The entries of a log: its bytes split at CR LF, every line checked for
    its stamp and returned without it (the empty lines stay empty)."""
    result = []
    for line in log.split(b"\r\n"):
        if line:
            assert re.match(STAMP, line), line
        result.append(re.sub(b"^" + STAMP, b"", line))
    return result


class FatalAndNormalEnds(unittest.TestCase):
    def setUp(self):
        wine.remove(harness.DEFAULT_LOG)

    def test_missing_main_script_box_three_lines_and_minus_one(self):
        folder = wine.program_folder(r"C:\Apps\NoScript")
        result = wine.run(folder.exe, box_icons=True)
        self.assertEqual(result.exit_code, -1)
        self.assertEqual(result.boxes, [MISSING_SCRIPT])
        self.assertEqual(len(result.answered), 1, "one box, titled Tarvolin")
        self.assertEqual(result.box_icons, ["exclamation"])
        log = wine.read_bytes(harness.DEFAULT_LOG)
        self.assertTrue(log.startswith(b"\r\n\r\n"), log)
        self.assertEqual(entries(log), [
            b"", b"", STARTS, b" " * 25 + b"1 error", MISSING_SCRIPT.encode(),
            b"Tarvolin.exe exit"])

    def test_complete_run_carries_the_version_and_exits_zero(self):
        folder = wine.program_folder(r"C:\Apps\Plain", ini="[general]\nApplication description=Plain\n")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(result.boxes, [])
        log = entries(wine.read_bytes(harness.DEFAULT_LOG))
        self.assertEqual(log[:3], [b"", b"", STARTS])
        self.assertEqual(log[-1], COMPLETES)

    def test_second_run_appends_after_one_empty_line(self):
        folder = wine.program_folder(r"C:\Apps\Twice", ini="[general]\n")
        wine.run(folder.exe)
        first = wine.read_bytes(harness.DEFAULT_LOG)
        wine.run(folder.exe)
        both = wine.read_bytes(harness.DEFAULT_LOG)
        self.assertTrue(both.startswith(first + b"\r\n\r\n"), both)
        self.assertFalse(both.endswith(b"\n"))
        second = entries(both[len(first):])
        self.assertEqual(second[:3], [b"", b"", STARTS])
        self.assertEqual(second[-1], COMPLETES)

    def test_copy_named_setup_finds_the_script_beside_it(self):
        folder = wine.program_folder(r"C:\Apps\Pack", ini="[general]\n", exe_name="Setup.exe")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(result.boxes, [])
        log = entries(wine.read_bytes(harness.DEFAULT_LOG))
        # The version is read from a file named Tarvolin.exe, which is not there.
        self.assertEqual(log[2], b"Tarvolin  starts")
        self.assertEqual(log[-1], b"Tarvolin  completes successfully")


class BadInput(unittest.TestCase):
    def setUp(self):
        wine.remove(harness.DEFAULT_LOG)

    def run_script(self, ini):
        folder = wine.program_folder(r"C:\Apps\Odd", ini=ini)
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(result.boxes, [])
        log = entries(wine.read_bytes(harness.DEFAULT_LOG))
        self.assertEqual(log[-1], COMPLETES)
        return log

    def test_script_of_odd_bytes_without_sections_runs_to_the_end(self):
        self.run_script(bytes(range(1, 256)) * 8 + b"\r\n" + b"x" * 100000 + b"\r\n=\r\n[\r\n")

    def test_overlong_values_are_cut_to_their_buffers(self):
        log = self.run_script("[general]\nApplication description=" + "d" * 1000 +
                              "\nlogFile=" + "y" * 5000 + "\n")
        self.assertIn(b'"' + b"d" * 299 + b'" in Tarvolin.ini will start', log)


class LogFileSetting(unittest.TestCase):
    def setUp(self):
        wine.remove(harness.DEFAULT_LOG)
        wine.remove(r"C:\Logs")

    def run_with(self, log_file):
        folder = wine.program_folder(r"C:\Apps\Logging", ini=f"[general]\nlogFile={log_file}\n")
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(result.boxes, [])

    def test_existing_folder_receives_the_log(self):
        os.makedirs(wine.unix_path(r"C:\Logs"))
        self.run_with(r"C:\Logs")
        log = entries(wine.read_bytes(r"C:\Logs\Tarvolin.log"))
        self.assertEqual(log[:3], [b"", b"", STARTS])
        self.assertEqual(log[-1], COMPLETES)
        self.assertIsNone(wine.read_bytes(harness.DEFAULT_LOG))

    def test_missing_folder_falls_back_to_the_default_path(self):
        self.run_with(r"C:\Logs\NoSuchFolder")
        self.assertEqual(entries(wine.read_bytes(harness.DEFAULT_LOG))[-1], COMPLETES)
        self.assertIsNone(wine.read_bytes(r"C:\Logs\NoSuchFolder\Tarvolin.log"))

    def test_existing_file_means_no_log_at_all(self):
        wine.write_file(r"C:\Logs\plain.txt", "not a folder\n")
        self.run_with(r"C:\Logs\plain.txt")
        self.assertIsNone(wine.read_bytes(harness.DEFAULT_LOG))
        self.assertEqual(wine.read_bytes(r"C:\Logs\plain.txt"), b"not a folder\r\n")


if __name__ == "__main__":
    unittest.main()

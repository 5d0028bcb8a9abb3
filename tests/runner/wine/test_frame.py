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

wine = None


def setUpModule():
    global wine
    wine = harness.WineSession("frame")
    wine.start()


def tearDownModule():
    wine.stop()


def log_lines(data):
    """The entries of a log: the bytes split at CR LF, stamps removed."""
    return [re.sub(b"^" + STAMP, b"", line) for line in data.split(b"\r\n")]


class MissingMainScript(unittest.TestCase):
    def test_box_three_lines_and_minus_one(self):
        folder = wine.program_folder(r"C:\Apps\NoScript")
        wine.remove(harness.DEFAULT_LOG)
        result = wine.run(folder.exe)
        self.assertEqual(result.exit_code, -1)
        self.assertEqual(result.boxes, [MISSING_SCRIPT])
        self.assertEqual(len(result.answered), 1, "the box carries the title Tarvolin")
        log = wine.read_bytes(harness.DEFAULT_LOG)
        self.assertRegex(log, b"^\r\n\r\n" + STAMP + b"Tarvolin 1. 0. 1. 5 starts\r\n")
        self.assertEqual(log_lines(log), [
            b"", b"", b"Tarvolin 1. 0. 1. 5 starts",
            b" " * 25 + b"1 error", MISSING_SCRIPT.encode(), b"Tarvolin.exe exit"])


if __name__ == "__main__":
    unittest.main()

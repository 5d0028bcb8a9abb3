"""Tarvolin.exe in dta mode under Wine: each listed dta file's programs run
from its application folder under the main script's gates, issue numbers go
on across the files, and a faulty list ends the run with a box, three log
lines and exit code -1 after the files before it ran."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

STAMP = rb"\d\d/\d\d/\d\d \d\d:\d\d:\d\d:[ \d]{2}\d - "
PROGRAM_FOLDER = r"C:\Tarvolin"
FIRST_DTA = r"C:\Images\DTA\ABCDE123.dta"
SECOND_DTA = r"C:\Images\DTA\FGHIJ456.dta"
FIRST_APP = r"C:\Images\APPABCDE"
SECOND_APP = r"C:\Images\APPFGHIJ"
STARTS = r"C:\starts.txt"
ERROR = " " * 25 + "{} error"
# 60 bytes of arguments: only the first 49 reach the program.
LONG_ARGUMENTS = "/s " + "a" * 57

wine = None
folder = None


def setUpModule():
    global wine, folder
    wine = harness.WineSession("dta")
    wine.start()
    folder = wine.program_folder(PROGRAM_FOLDER)
    wine.copy_helper("record_dta_start", PROGRAM_FOLDER + r"\shutdown.exe")
    for program in (FIRST_APP + r"\setup.exe", FIRST_APP + r"\tool.exe",
                    SECOND_APP + r"\inst.exe", SECOND_APP + r"\last.exe"):
        wine.copy_helper("record_dta_start", program)
    wine.write_file(FIRST_DTA, "[App]\nDescription=First app\nExe_File1=setup.exe\n"
                               "CmdLine1=" + LONG_ARGUMENTS + "\nExe_File2=tool.exe\n")
    # No Description, and no Exe_File2: its command holds "nofound".
    wine.write_file(SECOND_DTA, "[App]\nExe_File1=inst.exe\nExe_File3=last.exe\n")
    # The dta keys are read from ".\Tarvolin.ini" with the program folder
    # made current; this decoy in an application folder would name a file
    # that does not exist.
    wine.write_file(FIRST_APP + r"\Tarvolin.ini",
                    "[general]\ndta_full_name1=C:\\Images\\DTA\\DECOY000.dta\n")


def tearDownModule():
    wine.stop()


def log_lines(data):
    """The entries of a log as text: split at CR LF, stamps removed."""
    return [re.sub(b"^" + STAMP, b"", line).decode("latin-1") for line in data.split(b"\r\n")]


def run_batch(script):
    """Runs Tarvolin.exe on a fresh log with the main script; the result,
    its log entries after the start line, and the recorded starts."""
    wine.write_file(PROGRAM_FOLDER + r"\Tarvolin.ini", script)
    wine.remove(harness.DEFAULT_LOG)
    wine.remove(STARTS)
    result = wine.run(folder.exe, extra_env={"DTA_START_RECORD": STARTS})
    log = wine.read_bytes(harness.DEFAULT_LOG) or b""
    lines = log_lines(log)
    starts = (wine.read_bytes(STARTS) or b"").decode("latin-1").splitlines()
    return result, lines[3:], starts


class DtaBatch(unittest.TestCase):
    def assertFatal(self, result, lines, text, number=1):
        self.assertEqual(result.exit_code, -1)
        self.assertEqual(result.boxes, [text])
        self.assertEqual(lines[-3:], [ERROR.format(number), text, "Tarvolin.exe exit"])

    def test_two_files_run_from_their_folders_under_the_main_script_gates(self):
        result, lines, starts = run_batch(
            "[general]\ndta=1\nmaxCmdNum=3\n"
            f"dta_full_name={FIRST_DTA}\ndta_full_name1={SECOND_DTA}\n"
            "[command 2]\ncheckFile=C:\\Images\\gate.txt\n")
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(result.boxes, [])
        self.assertEqual(starts, [
            FIRST_APP + r"\setup.exe " + LONG_ARGUMENTS[:49] + "|" + FIRST_APP,
            SECOND_APP + r"\inst.exe|" + SECOND_APP,
            SECOND_APP + r"\last.exe|" + SECOND_APP,
        ])
        # The sequencer's own lines, without the launcher's.
        runs = [line for line in lines if line.startswith(('"', " ", "2: file"))]
        self.assertEqual(runs, [
            '"First app" in ABCDE123.dta will start',
            ERROR.format(1),
            '2: file "C:\\Images\\gate.txt" doesn\'t exist and '
            '"C:\\Images\\APPABCDE\\tool.exe" will be skipped',
            '"First app" in ABCDE123.dta is completed',
            '"nofound" in FGHIJ456.dta will start',
            ERROR.format(2),
            '2: file "C:\\Images\\gate.txt" doesn\'t exist and '
            '"C:\\Images\\APPFGHIJ\\nofound" will be skipped',
            '"nofound" in FGHIJ456.dta is completed',
        ])
        self.assertTrue(lines[-1].endswith(" completes successfully"), lines[-1])

    def test_missing_bare_key_stops_before_any_file_runs(self):
        result, lines, starts = run_batch(
            f"[general]\ndta=1\ndta_full_name1={FIRST_DTA}\ndta_full_name2={SECOND_DTA}\n")
        self.assertFatal(result, lines,
                         "You didn't define the dta path for dta_full_name in Tarvolin.ini")
        self.assertEqual(len(lines), 3)
        self.assertEqual(starts, [])

    def test_missing_listed_file_stops_after_the_earlier_file_without_restart(self):
        missing = r"C:\Images\DTA\KLMNO789.dta"
        result, lines, starts = run_batch(
            "[general]\ndta=1\nreboot=1\nmaxCmdNum=2\n"
            f"dta_full_name={FIRST_DTA}\ndta_full_name1={missing}\n"
            "[command 2]\ncheckFile=C:\\Images\\gate.txt\n")
        # The gate's error line was number 1; the fatal error goes on from it.
        self.assertFatal(result, lines, f"The dta file {missing} doesn't exist", number=2)
        self.assertIn('"First app" in ABCDE123.dta is completed', lines)
        self.assertEqual(starts, [FIRST_APP + r"\setup.exe " + LONG_ARGUMENTS[:49] + "|" +
                                  FIRST_APP])

    def test_only_commented_keys_count_none(self):
        result, lines, starts = run_batch(
            f"[general]\ndta=1\n;dta_full_name={FIRST_DTA}\n;dta_full_name1={SECOND_DTA}\n")
        self.assertFatal(
            result, lines,
            "You must define at least one dta_full_name in Tarvolin.ini file when dta=1")
        self.assertEqual(len(lines), 3)
        self.assertEqual(starts, [])


if __name__ == "__main__":
    unittest.main()

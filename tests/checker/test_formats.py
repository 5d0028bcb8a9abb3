"""The native tarvolin-check as a program: the SARIF 2.1.0 and JSON reports
carry every finding of the text report, and the exit codes are 0, 1 and 2."""
import json
import os
import re
import subprocess
import sys
import unittest

CHECKER = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TARVOLIN_CHECK", "")
CASES = sys.argv[2] if len(sys.argv) > 2 else ""
TEXT_LINE = re.compile(r"^(.*):(\d+): (error|warning|note): (.*) \[([a-z0-9-]+)\]$")


def check(*arguments):
    return subprocess.run([CHECKER, *arguments], capture_output=True, text=True, encoding="latin-1")


class Formats(unittest.TestCase):
    def text_findings(self, script):
        result = check(script)
        findings = []
        for line in result.stdout.splitlines():
            match = TEXT_LINE.match(line)
            self.assertIsNotNone(match, line)
            findings.append((match.group(1), int(match.group(2)), match.group(3), match.group(5)))
        return result.returncode, findings

    def test_sarif_holds_the_findings_of_the_text_report(self):
        script = os.path.join(CASES, "commands.ini")
        code, findings = self.text_findings(script)
        self.assertEqual(code, 1)
        result = check("--format", "sarif", script)
        self.assertEqual(result.returncode, 1)
        sarif = json.loads(result.stdout)
        self.assertEqual(sarif["version"], "2.1.0")
        self.assertIn("sarif-2.1.0", sarif["$schema"])
        run = sarif["runs"][0]
        driver = run["tool"]["driver"]
        self.assertEqual(driver["name"], "tarvolin-check")
        rule_ids = [rule["id"] for rule in driver["rules"]]
        self.assertEqual(len(rule_ids), len(set(rule_ids)))
        got = []
        for result in run["results"]:
            self.assertEqual(rule_ids[result["ruleIndex"]], result["ruleId"])
            self.assertIn(result["level"], ("error", "warning", "note"))
            self.assertTrue(result["message"]["text"])
            location = result["locations"][0]["physicalLocation"]
            self.assertTrue(location["artifactLocation"]["uri"].startswith("file://"))
            self.assertNotIn("\\", location["artifactLocation"]["uri"])
            got.append((location["region"]["startLine"], result["level"], result["ruleId"]))
        self.assertEqual(got, [(line, level, rule) for _, line, level, rule in findings])

    def test_json_holds_the_findings_and_counts(self):
        script = os.path.join(CASES, "dta_main.ini")
        code, findings = self.text_findings(script)
        report = json.loads(check("--format", "json", script).stdout)
        self.assertEqual([(f["file"], f["line"], f["level"], f["id"]) for f in report["findings"]], findings)
        self.assertEqual(report["errors"], sum(1 for f in findings if f[2] == "error"))

    def test_exit_codes(self):
        self.assertEqual(check(os.path.join(CASES, "clean.ini")).returncode, 0)
        self.assertEqual(check("--werror", os.path.join(CASES, "structure.ini")).returncode, 1)
        missing = check(os.path.join(CASES, "missing.ini"))
        self.assertEqual(missing.returncode, 2)
        self.assertEqual(missing.stdout, "")
        self.assertEqual(len(missing.stderr.splitlines()), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
